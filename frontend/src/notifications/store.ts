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
  /** How many times it was raised while shown (identical ones merge into one). */
  count: number;
}

export interface NotifyOptions {
  dedupeKey?: string;
  sticky?: boolean;
}

type Listener = (notifications: readonly Notification[]) => void;

/** How long a notification that is not sticky stays, by level: errors are given time to be read. */
export const SHOWN_FOR_MS: Readonly<Record<NotificationLevel, number>> = { info: 5000, warning: 8000, error: 10000 };

let notifications: readonly Notification[] = [];
let nextId = 1;
const listeners = new Set<Listener>();

// Closing timers of the shown non-sticky notifications. A paused one keeps
// the time it had left and starts again from there.
interface Countdown {
  timer: ReturnType<typeof setTimeout> | null;
  leftMs: number;
  startedAt: number;
}
const countdowns = new Map<number, Countdown>();

function publish(next: readonly Notification[]): void {
  notifications = next;
  for (const listener of listeners) listener(notifications);
}

function runCountdown(id: number, countdown: Countdown): void {
  countdown.startedAt = Date.now();
  countdown.timer = setTimeout(() => dismiss(id), countdown.leftMs);
}

function startCountdown(n: Notification): void {
  stopCountdown(n.id);
  if (n.sticky) return;
  const countdown: Countdown = { timer: null, leftMs: SHOWN_FOR_MS[n.level], startedAt: 0 };
  countdowns.set(n.id, countdown);
  runCountdown(n.id, countdown);
}

function stopCountdown(id: number): void {
  const countdown = countdowns.get(id);
  if (countdown?.timer) clearTimeout(countdown.timer);
  countdowns.delete(id);
}

/** The same notification raised again: by its dedupe key, or without one by the same level and texts. */
function sameAs(n: Notification, level: NotificationLevel, message: string, detail?: string, dedupeKey?: string): boolean {
  if (dedupeKey !== undefined || n.dedupeKey !== undefined) return n.dedupeKey === dedupeKey;
  return n.level === level && n.message === message && n.detail === detail;
}

export function notify(level: NotificationLevel, message: string, detail?: string, options: NotifyOptions = {}): void {
  const { dedupeKey, sticky } = options;
  const shown = notifications.find((n) => sameAs(n, level, message, detail, dedupeKey));
  if (shown) {
    // One notification counts the repeats, and stays its full time from the latest.
    const merged = { ...shown, count: shown.count + 1 };
    publish(notifications.map((n) => (n.id === shown.id ? merged : n)));
    if (countdowns.get(shown.id)?.timer !== null) startCountdown(merged);
    return;
  }
  const added: Notification = { id: nextId++, level, message, detail, dedupeKey, sticky, count: 1 };
  publish([...notifications, added]);
  startCountdown(added);
}

export function dismiss(id: number): void {
  stopCountdown(id);
  publish(notifications.filter((n) => n.id !== id));
}

/** Takes away the notification of `dedupeKey` once what it said no longer holds; answers whether it was shown. */
export function withdraw(dedupeKey: string): boolean {
  const shown = notifications.find((n) => n.dedupeKey === dedupeKey);
  if (shown) dismiss(shown.id);
  return !!shown;
}

/** The pointer rests on a notification: it stays while the person reads it. */
export function pauseNotification(id: number): void {
  const countdown = countdowns.get(id);
  if (!countdown?.timer) return;
  clearTimeout(countdown.timer);
  countdown.timer = null;
  countdown.leftMs = Math.max(0, countdown.leftMs - (Date.now() - countdown.startedAt));
}

/** The pointer left it: the rest of its time runs, at least a short while so it does not vanish at once. */
export function resumeNotification(id: number): void {
  const countdown = countdowns.get(id);
  if (!countdown || countdown.timer) return;
  countdown.leftMs = Math.max(countdown.leftMs, 1500);
  runCountdown(id, countdown);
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

/**
 * Layers of one file (tables of a GeoPackage) that could not be added, with
 * each distinct reason once: with none of its layers added the file was
 * skipped; with some added, only the others were left out.
 */
export function notifyLayersNotAdded(path: string, reasons: readonly string[], added: number): void {
  const distinct = [...new Set(reasons)].join(' ');
  if (!reasons.length) return;
  if (!added) return notifyFileReadFailed(path, distinct);
  const name = path.split(/[\\/]/).pop() || path;
  const count = reasons.length === 1 ? '1 layer' : `${reasons.length} layers`;
  notify('warning', `${count} of "${name}" could not be added; its other layers were added.`, distinct, {
    dedupeKey: `layers-not-added:${path}`,
  });
}
