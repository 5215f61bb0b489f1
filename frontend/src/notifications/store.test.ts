import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { currentNotifications, dismiss, notify, pauseNotification, resumeNotification, SHOWN_FOR_MS } from './store';

describe('notifications', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    for (const n of currentNotifications()) dismiss(n.id);
    vi.useRealTimers();
  });

  it('close by themselves after their time unless sticky', () => {
    notify('info', 'Added "rivers".');
    notify('error', 'Could not read the file.', undefined, { sticky: true });
    vi.advanceTimersByTime(SHOWN_FOR_MS.info - 1);
    expect(currentNotifications().map((n) => n.message)).toEqual(['Added "rivers".', 'Could not read the file.']);
    vi.advanceTimersByTime(1);
    expect(currentNotifications().map((n) => n.message)).toEqual(['Could not read the file.']);
    vi.advanceTimersByTime(10 * SHOWN_FOR_MS.error);
    expect(currentNotifications()).toHaveLength(1);
  });

  it('stay while the pointer rests on them and finish their time after', () => {
    notify('warning', 'Slow server.');
    const [shown] = currentNotifications();
    vi.advanceTimersByTime(SHOWN_FOR_MS.warning - 2000);
    pauseNotification(shown.id);
    vi.advanceTimersByTime(60_000);
    expect(currentNotifications()).toHaveLength(1);
    resumeNotification(shown.id);
    vi.advanceTimersByTime(1999);
    expect(currentNotifications()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(currentNotifications()).toHaveLength(0);
  });

  it('merge when raised again, by dedupe key or by identical text, and restart their time', () => {
    notify('warning', 'Could not read "a.csv", so it was skipped.', 'bad header', { dedupeKey: 'file-read:/a.csv' });
    notify('info', 'Saved.');
    vi.advanceTimersByTime(SHOWN_FOR_MS.info - 1000);
    notify('warning', 'Could not read "a.csv", so it was skipped.', 'bad header', { dedupeKey: 'file-read:/a.csv' });
    notify('info', 'Saved.');
    notify('info', 'Saved as "b".');
    expect(currentNotifications().map((n) => [n.message, n.count])).toEqual([
      ['Could not read "a.csv", so it was skipped.', 2],
      ['Saved.', 2],
      ['Saved as "b".', 1],
    ]);
    vi.advanceTimersByTime(SHOWN_FOR_MS.info - 1);
    expect(currentNotifications().map((n) => n.message)).toContain('Saved.');
    vi.advanceTimersByTime(1);
    expect(currentNotifications().map((n) => n.message)).not.toContain('Saved.');
  });
});
