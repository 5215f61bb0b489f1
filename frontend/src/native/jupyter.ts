import { invoke } from './bridge';

/** The running notebook server, as start_jupyter_server answers it. */
export interface JupyterServer {
  url: string;
  port: number;
  token: string;
}

type Listener = (server: JupyterServer | null) => void;

let current: JupyterServer | null = null;
const listeners = new Set<Listener>();

/** Called at once with the current record, and again on each change. */
export function subscribeJupyterServer(listener: Listener): () => void {
  listeners.add(listener);
  listener(current);
  return () => listeners.delete(listener);
}

export function publishJupyterServer(server: JupyterServer | null): void {
  current = server;
  for (const listener of listeners) listener(current);
}

/** Starts (or reuses) the notebook server and publishes its record. */
export async function startJupyterServer(): Promise<JupyterServer> {
  const server = await invoke<JupyterServer>('start_jupyter_server');
  publishJupyterServer(server);
  return server;
}

/** Stops the notebook server (from the Servers panel only). */
export async function stopJupyterServer(): Promise<void> {
  await invoke('stop_jupyter_server');
  publishJupyterServer(null);
}

/** The address the notebook panel loads. */
export function jupyterLabUrl(server: JupyterServer): string {
  return `${server.url}/lab?token=${encodeURIComponent(server.token)}`;
}

/** The address external clients (VS Code…) connect to. */
export function jupyterClientUrl(server: JupyterServer): string {
  return `${server.url}/?token=${encodeURIComponent(server.token)}`;
}

/** The relay socket address of a server record. */
export function relaySocketUrl(server: JupyterServer): string {
  const base = server.url.replace(/\/+$/, '');
  const scheme = base.startsWith('https:') ? 'wss' : 'ws';
  const rest = base.replace(/^https?:/, '');
  const query = server.token ? `?token=${encodeURIComponent(server.token)}` : '';
  return `${scheme}:${rest}/quillmor/relay/socket${query}`;
}

/** Delay before the n-th reconnection in a row (n from 0). */
export function relayReconnectDelay(n: number): number {
  return Math.min(1000 * 2 ** n, 15000);
}
