// What the Servers panel shows of each local server.
import { serverFailureText } from './serverMessages';

export type ServerId = 'processing' | 'notebook' | 'martin';

export type ServerStatus =
  | { state: 'stopped' }
  | { state: 'starting'; note: string }
  | { state: 'running'; address: string }
  | { state: 'failed'; message: string; lastLines: string };

type Listener = (statuses: Readonly<Record<ServerId, ServerStatus>>) => void;

let statuses: Readonly<Record<ServerId, ServerStatus>> = {
  processing: { state: 'stopped' },
  notebook: { state: 'stopped' },
  martin: { state: 'stopped' },
};
const listeners = new Set<Listener>();

export function setServerStatus(id: ServerId, status: ServerStatus): void {
  statuses = { ...statuses, [id]: status };
  for (const listener of listeners) listener(statuses);
}

export function serverStatuses(): Readonly<Record<ServerId, ServerStatus>> {
  return statuses;
}

export function subscribeServerStatuses(listener: Listener): () => void {
  listeners.add(listener);
  listener(statuses);
  return () => listeners.delete(listener);
}

/**
 * A failed start as the panel shows it: the sentence, and the server's last
 * output lines when the native message quotes them.
 */
export function failedStatus(failure: string): ServerStatus {
  const message = serverFailureText(failure);
  const marker = '\n\nLast output:\n';
  const at = message.indexOf(marker);
  if (at < 0) return { state: 'failed', message, lastLines: '' };
  return { state: 'failed', message: message.slice(0, at), lastLines: message.slice(at + marker.length) };
}
