// The notification list shown as toasts. It lives outside the component tree
// so that start-up can report things before the interface has rendered.

export type NotificationLevel = 'info' | 'warning' | 'error';

export interface Notification {
  id: number;
  level: NotificationLevel;
  message: string;
  detail?: string;
  /** Notifications with the same key show once: a later one is dropped while the first is shown. */
  dedupeKey?: string;
  /** Stays until the user dismisses it. */
  sticky?: boolean;
}

export interface NotifyOptions {
  dedupeKey?: string;
  sticky?: boolean;
}

type Listener = (notifications: readonly Notification[]) => void;

let notifications: readonly Notification[] = [];
let nextId = 1;
const listeners = new Set<Listener>();

function publish(next: readonly Notification[]): void {
  notifications = next;
  for (const listener of listeners) listener(notifications);
}

export function notify(level: NotificationLevel, message: string, detail?: string, options: NotifyOptions = {}): void {
  const { dedupeKey, sticky } = options;
  if (dedupeKey !== undefined && notifications.some((n) => n.dedupeKey === dedupeKey)) return;
  publish([...notifications, { id: nextId++, level, message, detail, dedupeKey, sticky }]);
}

export function dismiss(id: number): void {
  publish(notifications.filter((n) => n.id !== id));
}

export function currentNotifications(): readonly Notification[] {
  return notifications;
}

export function subscribe(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/**
 * One file among several could not be read and was skipped: a warning naming
 * the file, with the reason, once per path while it is shown.
 */
export function notifyFileReadFailed(path: string, reason: string): void {
  const name = path.split(/[\\/]/).pop() || path;
  notify('warning', `Could not read "${name}", so it was skipped.`, reason, { dedupeKey: `file-read:${path}` });
}
