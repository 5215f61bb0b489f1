import { afterEach, describe, expect, it } from 'vitest';
import { currentNotifications } from '../notifications/store';
import { INTERFACE_RELOADED, pageWasRecovered, resetRecoveryForTests } from './recovery';

afterEach(() => {
  resetRecoveryForTests();
  window.history.replaceState(null, '', '/');
});

describe('a page the shell reloaded after its process ended', () => {
  it('says so once and takes the mark out of its address', () => {
    window.history.replaceState(null, '', '/index.html?lat=1&recovered=crashed&lon=2#x');
    expect(pageWasRecovered()).toBe(true);
    expect(window.location.pathname + window.location.search + window.location.hash).toBe('/index.html?lat=1&lon=2#x');
    expect(currentNotifications().filter((n) => n.message === INTERFACE_RELOADED)).toHaveLength(1);
    expect(pageWasRecovered()).toBe(true);
    expect(currentNotifications().filter((n) => n.message === INTERFACE_RELOADED)).toHaveLength(1);
  });

  it('a page loaded otherwise is not', () => {
    window.history.replaceState(null, '', '/index.html?lat=1');
    expect(pageWasRecovered()).toBe(false);
  });
});
