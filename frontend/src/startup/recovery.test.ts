import { afterEach, describe, expect, it } from 'vitest';
import { currentNotifications, withdraw } from '../notifications/store';
import { INTERFACE_RELOADED, RECOVERED_GLOBAL, RELOADED_AFTER_SAVE, pageWasRecovered, resetRecoveryForTests } from './recovery';

const globals = window as unknown as Record<string, unknown>;

afterEach(() => {
  resetRecoveryForTests();
  delete globals[RECOVERED_GLOBAL];
  window.history.replaceState(null, '', '/');
});

describe('a page the shell reloaded after its process ended', () => {
  it('says so once, from the mark the shell set', () => {
    globals[RECOVERED_GLOBAL] = 'crashed';
    expect(pageWasRecovered()).toBe(true);
    expect(currentNotifications().filter((n) => n.message === INTERFACE_RELOADED)).toHaveLength(1);
    expect(pageWasRecovered()).toBe(true);
    expect(currentNotifications().filter((n) => n.message === INTERFACE_RELOADED)).toHaveLength(1);
  });

  it('says that a save being written as the page ended had ended before it came back', () => {
    withdraw('interface-recovered');
    globals[RECOVERED_GLOBAL] = 'crashed while saving';
    expect(pageWasRecovered()).toBe(true);
    const told = currentNotifications().map((n) => n.message);
    expect(told).toContain(RELOADED_AFTER_SAVE);
    expect(told).not.toContain(INTERFACE_RELOADED);
  });

  it('a page loaded otherwise is not', () => {
    window.history.replaceState(null, '', '/index.html?lat=1');
    expect(pageWasRecovered()).toBe(false);
  });

  it('a mark in the address is not taken: any page that navigates the window could write it', () => {
    const told = () => currentNotifications().filter((n) => n.message === INTERFACE_RELOADED).length;
    const before = told();
    window.history.replaceState(null, '', '/index.html?recovered=crashed');
    expect(pageWasRecovered()).toBe(false);
    expect(told()).toBe(before);
  });
});
