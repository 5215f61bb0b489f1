import { afterEach, describe, expect, it, vi } from 'vitest';
import { createLayer } from '../layers/model';
import { currentNotifications, dismiss } from '../notifications/store';
import { attachTileErrorNotice } from './tileErrors';

type Listener = (event: { error?: unknown; sourceId?: string }) => void;

function fakeMap() {
  const listeners = new Set<Listener>();
  return {
    on: (_type: 'error', listener: Listener) => listeners.add(listener),
    off: (_type: 'error', listener: Listener) => listeners.delete(listener),
    fail: (event: { error?: unknown; sourceId?: string }) => listeners.forEach((listener) => listener(event)),
    listening: () => listeners.size,
  };
}

describe('tile errors', () => {
  afterEach(() => {
    for (const n of currentNotifications()) dismiss(n.id);
    vi.restoreAllMocks();
  });

  it('are said once per layer, naming it, and each still reaches the console', () => {
    const console = vi.spyOn(globalThis.console, 'error').mockImplementation(() => {});
    const roads = { ...createLayer('roads', { type: 'FeatureCollection', features: [] }), id: 'a' };
    const rivers = { ...createLayer('rivers', { type: 'FeatureCollection', features: [] }), id: 'b' };
    const map = fakeMap();
    const stop = attachTileErrorNotice(map, () => [roads, rivers]);
    const denied = 'Could not render the tile: permission denied for table roads';
    map.fail({ error: denied, sourceId: 'a' });
    map.fail({ error: new Error('again'), sourceId: 'a' });
    map.fail({ error: new Error('basemap'), sourceId: 'countries' });
    map.fail({ error: new Error('style') });
    expect(currentNotifications().map((n) => [n.level, n.message, n.detail, n.count])).toEqual([
      ['warning', 'Some tiles of "roads" could not be drawn.', denied, 1],
    ]);
    // After the notice is closed, more failures of the layer stay quiet.
    dismiss(currentNotifications()[0].id);
    map.fail({ error: new Error('again'), sourceId: 'a' });
    map.fail({ error: new Error('down'), sourceId: 'b' });
    expect(currentNotifications().map((n) => n.message)).toEqual(['Some tiles of "rivers" could not be drawn.']);
    expect(console).toHaveBeenCalledTimes(6);
    stop();
    expect(map.listening()).toBe(0);
  });
});
