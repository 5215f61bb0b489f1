import { afterEach, describe, expect, it, vi } from 'vitest';
import { createLayer, type UserLayer } from '../layers/model';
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
    const tiles = (id: string, name: string) => ({
      ...createLayer(name, { type: 'FeatureCollection', features: [] }),
      id,
      display: { kind: 'vector-tiles', source: { type: 'vector', tiles: [`postgis://${id}/{z}/{x}/{y}`], sourceLayer: name, sourceLayers: [name] }, metadata: {} },
    } as UserLayer);
    const roads = tiles('a', 'roads');
    const rivers = tiles('b', 'rivers');
    // A local tile set says its own problem on its row.
    const local = { ...createLayer('harbour', { type: 'FeatureCollection', features: [] }), id: 'c',
      display: { kind: 'mbtiles', source: { type: 'raster', tiles: [], tileSize: 256, minzoom: null, maxzoom: null, bounds: null, sourceLayers: [] }, metadata: {} } } as UserLayer;
    const map = fakeMap();
    const stop = attachTileErrorNotice(map, () => [roads, rivers, local]);
    const denied = 'Could not render the tile: permission denied for table roads';
    map.fail({ error: denied, sourceId: 'a' });
    map.fail({ error: new Error('again'), sourceId: 'a' });
    map.fail({ error: new Error('basemap'), sourceId: 'countries' });
    map.fail({ error: new Error('style') });
    map.fail({ error: new Error('The selected MBTiles file does not exist'), sourceId: 'c' });
    expect(currentNotifications().map((n) => [n.level, n.message, n.detail, n.count])).toEqual([
      ['warning', 'Some tiles of "roads" could not be drawn.', denied, 1],
    ]);
    // After the notice is closed, more failures of the layer stay quiet.
    dismiss(currentNotifications()[0].id);
    map.fail({ error: new Error('again'), sourceId: 'a' });
    map.fail({ error: new Error('down'), sourceId: 'b' });
    expect(currentNotifications().map((n) => n.message)).toEqual(['Some tiles of "rivers" could not be drawn.']);
    expect(console).toHaveBeenCalledTimes(7);
    stop();
    expect(map.listening()).toBe(0);
  });
});
