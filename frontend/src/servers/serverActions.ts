// Starting and stopping the processing and notebook servers, with what the
// Servers panel shows of each along the way.
import { errorMessage, logFailure } from '../log';
import { isDesktopShell, listen } from '../native/bridge';
import { startJupyterServer, stopJupyterServer, type JupyterServer } from '../native/jupyter';
import { startProcessingServer, stopProcessingServer } from '../processingServer/lifecycle';
import { stopMartin } from './martinSession';
import { failedStatus, setServerStatus, type ServerId } from './serverStatus';

const STARTING_NOTE = 'Starting… the first start may download and install its runtime.';

/** Starts (or reuses) the notebook server; the panel shows its progress. */
export async function startNotebookServer(): Promise<JupyterServer> {
  setServerStatus('notebook', { state: 'starting', note: STARTING_NOTE });
  try {
    if (!isDesktopShell()) throw new Error('The notebook server requires Quillmor Desktop.');
    const server = await startJupyterServer();
    setServerStatus('notebook', { state: 'running', address: server.url });
    return server;
  } catch (error) {
    setServerStatus('notebook', failedStatus(errorMessage(error) || 'Failed to load the notebook.'));
    throw error;
  }
}

/** "Start" in the Servers panel; failures show in the panel. */
export async function startServer(id: Exclude<ServerId, 'martin'>): Promise<void> {
  if (id === 'notebook') {
    await startNotebookServer().catch(() => undefined);
    return;
  }
  setServerStatus(id, { state: 'starting', note: STARTING_NOTE });
  try {
    const info = await startProcessingServer();
    setServerStatus(id, { state: 'running', address: info.baseUrl });
  } catch (error) {
    setServerStatus(id, failedStatus(errorMessage(error) || 'Could not start Quillmor sidecar.'));
  }
}

// Sent by the shell when a server it started ended on its own.
const SERVER_ENDED_EVENT = 'local-server-ended';

/**
 * Keeps the panel's lines true once a server ends on its own (it crashed,
 * was killed or shut itself down): its line shows how it ended. Answers the
 * function that stops following.
 */
export function followServerEnds(): () => void {
  let unlisten: (() => void) | null = null;
  let disposed = false;
  listen<{ server?: unknown; message?: unknown }>(SERVER_ENDED_EVENT, ({ payload }) => {
    const server = payload?.server;
    if (server !== 'processing' && server !== 'notebook') return;
    const message = typeof payload.message === 'string' ? payload.message : '';
    setServerStatus(server, { state: 'failed', message, lastLines: '' });
  }).then(
    (stop) => {
      if (disposed) void stop();
      else unlisten = () => void stop();
    },
    (error: unknown) => logFailure('Could not follow the local servers', error),
  );
  return () => {
    disposed = true;
    unlisten?.();
  };
}

/** "Stop" in the Servers panel. */
export async function stopServer(id: ServerId): Promise<void> {
  // The Martin form owns Martin's state, and so the panel's line for it.
  if (id === 'martin') return stopMartin();
  try {
    if (id === 'processing') await stopProcessingServer();
    else await stopJupyterServer();
    setServerStatus(id, { state: 'stopped' });
  } catch (error) {
    const fallback = id === 'processing' ? 'Could not stop Quillmor sidecar.' : 'Could not stop the notebook server.';
    setServerStatus(id, failedStatus(errorMessage(error) || fallback));
  }
}
