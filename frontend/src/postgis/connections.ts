// The page-wide PostgreSQL connections of PostGIS tiles layers: which full
// connection string a label stands for, one request limiter per label, and
// the pools the shell is told to forget when no layer needs them any more.

import { savedPostgresConnections } from '../credentials/postgresConnections';
import { invoke, isNativeShell } from '../native/bridge';
import type { UserLayer } from '../layers/model';
import { logFailure } from '../log';
import { connectionLabel } from '../credentials/connectionLabel';
import { RequestLimiter } from '../async/requestLimiter';

export const POSTGIS_TILES_KIND = 'postgis-tiles';

/** Label → the connection string last used under it in this page. */
const registry = new Map<string, string>();
const limiters = new Map<string, RequestLimiter>();
let carried = new Set<string>();
let savedConnections: () => string[] = savedPostgresConnections;

/** Where the saved connection strings come from: the credential store (tests put others). */
export function setSavedConnectionsSource(source: () => string[]): void {
  savedConnections = source;
}

export function savedConnectionList(): string[] {
  return savedConnections();
}

/** Tells the shell to forget the pool of a string; failures are only logged. */
export function disconnectConnection(connection: string): void {
  if (!isNativeShell()) return;
  invoke('postgis_tiles_disconnect', { connection }).catch((error: unknown) =>
    logFailure('Disconnecting a PostgreSQL pool failed', error),
  );
}

/** Records the string under its label and answers the label; a string it replaces is disconnected. */
export function registerConnection(connection: string): string {
  const label = connectionLabel(connection);
  const previous = registry.get(label);
  registry.set(label, connection);
  if (previous !== undefined && previous !== connection) disconnectConnection(previous);
  return label;
}

/** The connection string of a label: this page's, else the one saved connection with that label. */
export function connectionForLabel(label: string): string {
  const registered = registry.get(label);
  if (registered !== undefined) return registered;
  const saved = savedConnections().filter((connection) => connectionLabel(connection) === label);
  if (saved.length === 1) return saved[0];
  throw new Error(`No saved PostgreSQL connection matches ${label}. Reconnect it in Add data.`);
}

export function limiterFor(label: string): RequestLimiter {
  let limiter = limiters.get(label);
  if (!limiter) {
    limiter = new RequestLimiter(4);
    limiters.set(label, limiter);
  }
  return limiter;
}

/** The connection label a layer draws from, when it is a PostGIS tiles layer. */
export function postgisLabelOf(layer: UserLayer): string | null {
  const display = layer.display;
  if (display?.kind !== 'vector-tiles' || display.metadata.sourceKind !== POSTGIS_TILES_KIND) return null;
  const label = display.metadata.postgisConnectionLabel;
  return typeof label === 'string' ? label : null;
}

/** Whether a current layer draws from the connection's label. */
export function isConnectionInUse(connection: string): boolean {
  return carried.has(connectionLabel(connection));
}

/** Counts a label as carried at once, before the layer list that holds its new layer is seen. */
export function noteLayerAdded(label: string): void {
  carried.add(label);
}

/**
 * Follows the layer list: for each label no PostGIS tiles layer carries any
 * more, its limiter goes and its pools (saved strings and the registered one)
 * are disconnected. The registry keeps the label.
 */
export function trackPostgisLayers(layers: UserLayer[]): void {
  const now = new Set(layers.map(postgisLabelOf).filter((label): label is string => label !== null));
  for (const label of carried) {
    if (now.has(label)) continue;
    limiters.delete(label);
    const strings = new Set(savedConnections().filter((connection) => connectionLabel(connection) === label));
    const registered = registry.get(label);
    if (registered !== undefined) strings.add(registered);
    for (const connection of strings) disconnectConnection(connection);
  }
  carried = now;
}

/** Forgets everything; for tests. */
export function resetPostgisConnections(): void {
  registry.clear();
  limiters.clear();
  carried = new Set();
  savedConnections = () => [];
}
