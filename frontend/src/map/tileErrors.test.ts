import { afterEach, describe, expect, it, vi } from 'vitest';
import { createLayer, type UserLayer } from '../layers/model';
import { currentNotifications, dismiss } from '../notifications/store';
import { attachTileErrorNotice } from './tileErrors';

type MapEvent = { error?: unknown; sourceId?: string; tile?: unknown };
type Listener = (event: MapEvent) => void;

function fakeMap() {
  const listeners = new Map<string, Set<Listener>>();
  const of = (type: string) => listeners.get(type) ?? listeners.set(type, new Set()).get(type)!;
  const fire = (type: string, event: MapEvent = {}) => of(type).forEach((listener) => listener(event));
  // As maplibre: the map says it has settled only at the end of a frame,
  // and a frame is drawn only when something asks for one.
  let frameAsked = false;
  return {
    triggerRepaint: () => {
      frameAsked = true;
    },
    frame: () => {
      if (frameAsked) fire('idle');
      frameAsked = false;
    },
    on: (type: string, listener: Listener) => of(type).add(listener),
    off: (type: string, listener: Listener) => of(type).delete(listener),
    fail: (event: MapEvent) => fire('error', event),
    draw: (sourceId: string) => fire('sourcedata', { sourceId, tile: {} }),
    settle: () => fire('idle'),
    listening: () => [...listeners.values()].reduce((n, set) => n + set.size, 0),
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
    map.draw('a');
    map.draw('b');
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
    // Both layers drew tiles: settling changes nothing.
    map.settle();
    expect(currentNotifications().map((n) => [n.message, n.sticky])).toEqual([
      ['Some tiles of "rivers" could not be drawn.', undefined],
    ]);
    expect(console).toHaveBeenCalledTimes(7);
    stop();
    expect(map.listening()).toBe(0);
  });

  it('say of a layer that has drawn no tile once the map settles that it draws nothing, until closed', () => {
    vi.spyOn(globalThis.console, 'error').mockImplementation(() => {});
    const airy = {
      ...createLayer('airy', { type: 'FeatureCollection', features: [] }),
      id: 'p',
      display: { kind: 'vector-tiles', source: { type: 'vector', tiles: ['postgis://p/{z}/{x}/{y}'], sourceLayer: 'airy', sourceLayers: ['airy'] }, metadata: {} },
    } as UserLayer;
    const map = fakeMap();
    const stop = attachTileErrorNotice(map, () => [airy]);
    const why = 'Could not render the tile: The projection of SRID 990001 has no inverse.';
    map.fail({ error: new Error(why), sourceId: 'p' });
    map.fail({ error: new Error(why), sourceId: 'p' });
    expect(currentNotifications().map((n) => n.message)).toEqual(['Some tiles of "airy" could not be drawn.']);
    // The failures came after every other tile: the frame they ask for
    // settles the map.
    map.frame();
    expect(currentNotifications().map((n) => [n.level, n.message, n.detail, n.sticky])).toEqual([
      ['warning', 'No tile of "airy" could be drawn.', why, true],
    ]);
    // Later failures and settlings add nothing.
    map.fail({ error: new Error(why), sourceId: 'p' });
    map.settle();
    expect(currentNotifications()).toHaveLength(1);
    stop();
  });
});
