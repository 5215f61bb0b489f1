// The Martin form's state. It lives with the page rather than with the form,
// because a server from which a layer was added outlives the Add data dialog
// and the Servers panel shows and stops the same server.
import { rememberPostgresConnection } from '../credentials/postgresConnections';
import { errorMessage, logFailure } from '../log';
import { isDesktopShell } from '../native/bridge';
import { ensureMartinBinary, startMartinServer, stopMartinServer, type MartinServer } from '../native/martin';
import { martinLayer, readMartinCatalog, readTileJson, type MartinSource } from './martinSources';
import { serverFailureText } from './serverMessages';
import { failedStatus, setServerStatus } from './serverStatus';

export interface MartinFormState {
  server: MartinServer | null;
  sources: MartinSource[];
  selectedId: string | null;
  status: string | null;
  error: string | null;
  /** A layer was added from the running server, so closing the dialog leaves it running. */
  layerAdded: boolean;
  connecting: boolean;
}

const EMPTY: MartinFormState = {
  server: null,
  sources: [],
  selectedId: null,
  status: null,
  error: null,
  layerAdded: false,
  connecting: false,
};

type Listener = (state: MartinFormState) => void;

let state: MartinFormState = EMPTY;
// Each Connect is numbered; a run that is no longer the latest drops its results.
let runs = 0;
const listeners = new Set<Listener>();

function panelStatus(next: MartinFormState) {
  if (next.connecting) return { state: 'starting' as const, note: next.status ?? 'Starting local Martin server…' };
  if (next.server) return { state: 'running' as const, address: next.server.baseUrl };
  if (next.error) return failedStatus(next.error);
  return { state: 'stopped' as const };
}

function update(change: Partial<MartinFormState>): void {
  state = { ...state, ...change };
  setServerStatus('martin', panelStatus(state));
  for (const listener of listeners) listener(state);
}

export function martinFormState(): MartinFormState {
  return state;
}

/** Called at once with the current state and again on each change. */
/** The form's state as it is now, so a form can draw it at its first paint. */
export const currentMartinForm = (): MartinFormState => state;

export function subscribeMartinForm(listener: Listener): () => void {
  listeners.add(listener);
  listener(state);
  return () => listeners.delete(listener);
}

function stopQuietly(): void {
  stopMartinServer().catch((error: unknown) => logFailure('Failed to stop Martin', error));
}

const foundText = (count: number) =>
  count === 0
    ? 'Martin is running, but no compatible PostGIS sources were found.'
    : `Found ${count} ${count === 1 ? 'source' : 'sources'}.`;

/** "Connect": installs Martin if needed, starts it for the database and reads its catalogue. */
export async function connectMartin(connectionString: string, defaultSrid: string): Promise<void> {
  const run = ++runs;
  const latest = () => run === runs;
  update({ error: null, status: null, sources: [], selectedId: null, connecting: true });
  try {
    if (!isDesktopShell()) throw new Error('PostgreSQL layers require Quillmor Desktop.');
    const connection = connectionString.trim();
    if (!connection) throw new Error('Enter a PostgreSQL connection string.');
    update({ status: 'Checking Martin binary…' });
    const binary = await ensureMartinBinary();
    if (!latest()) return;
    update({ status: binary.downloaded ? 'Martin downloaded. Starting local server…' : 'Starting local Martin server…' });
    const server = await startMartinServer(connection, defaultSrid.trim() || null);
    if (!latest()) return stopQuietly();
    // A connection that worked is kept among the saved ones (in the keyring inside the app).
    rememberPostgresConnection(connection);
    update({ server, layerAdded: false, status: 'Reading Martin catalog…' });
    const sources = await readMartinCatalog(server);
    if (!latest()) return stopQuietly();
    update({ sources, selectedId: sources[0]?.id ?? null, status: foundText(sources.length), connecting: false });
  } catch (error) {
    if (!latest()) return;
    // The server is forgotten, not stopped: the Servers panel can still stop it.
    update({ server: null, error: serverFailureText(errorMessage(error)) || 'Could not connect to PostgreSQL.', status: null, connecting: false });
  }
}

export function selectMartinSource(id: string): void {
  update({ selectedId: id });
}

/** The layer for the selected source; marks the server as used by a layer. */
export async function addMartinLayer(typedName: string) {
  const { server, sources, selectedId } = state;
  if (!server) throw new Error('Connect to PostgreSQL first.');
  const source = sources.find((s) => s.id === selectedId);
  if (!source) throw new Error('Select a Martin source to add.');
  const layer = martinLayer(server, source, await readTileJson(server, source.id), typedName);
  update({ layerAdded: true });
  return layer;
}

/** "Stop" in the form or the Servers panel. */
export async function stopMartin(): Promise<void> {
  try {
    await stopMartinServer();
  } catch (error) {
    update({ error: errorMessage(error) || 'Could not stop Martin.' });
    return;
  }
  update({ ...EMPTY, status: 'Martin stopped.' });
}

/** A changed connection string: the form starts over and a running server is stopped. */
export function resetMartinForm(): void {
  runs += 1;
  if (state.server || state.connecting) stopQuietly();
  update(EMPTY);
}

/**
 * The Add data dialog closed. A server from which no layer was added is
 * stopped, as is a start still under way; one that draws a layer keeps
 * running and the next opening of the dialog shows it.
 */
export function martinDialogClosed(): void {
  runs += 1;
  if (state.server && state.layerAdded) {
    update({ error: null, connecting: false });
    return;
  }
  if (state.server || state.connecting) stopQuietly();
  update(EMPTY);
}
