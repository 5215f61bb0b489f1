// The notification list shown as toasts. It lives outside the component tree
// so that start-up can report things before the interface has rendered.

export type NotificationLevel = 'info' | 'warning' | 'error';

export interface Notification {
  id: number;
  level: NotificationLevel;
  message: string;
  detail?: string;
}

type Listener = (notifications: readonly Notification[]) => void;

let notifications: readonly Notification[] = [];
let nextId = 1;
const listeners = new Set<Listener>();

function publish(next: readonly Notification[]): void {
  notifications = next;
  for (const listener of listeners) listener(notifications);
}

export function notify(level: NotificationLevel, message: string, detail?: string): void {
  publish([...notifications, { id: nextId++, level, message, detail }]);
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
