import { describe, expect, it } from 'vitest';
import type { Map as MapLibreMap } from 'maplibre-gl';
import { createLayer, moveLayer, removeLayer, type UserLayer } from '../layers/model';
import { createLayerSync, longestIncreasing, styleLayersOf } from './userLayers';

// The part of the map library's map that the layer sync uses, with its style
// layers kept bottom first as the library keeps them; moves are counted.
function fakeMap(basemap: string[]) {
  const order = [...basemap];
  const sources = new Set<string>();
  let moves = 0;
  const map = {
    style: {
      addSource(id: string) {
        if (sources.has(id)) throw new Error(`source ${id} exists`);
        sources.add(id);
      },
      addLayer(spec: { id: string; source: string }) {
        if (!sources.has(spec.source)) throw new Error(`no source ${spec.source}`);
        order.push(spec.id);
      },
    },
    getLayersOrder: () => [...order],
    moveLayer(id: string, before?: string) {
      moves += 1;
      order.splice(order.indexOf(id), 1);
      order.splice(before === undefined ? order.length : order.indexOf(before), 0, id);
    },
    removeLayer: (id: string) => order.splice(order.indexOf(id), 1),
    removeSource: (id: string) => sources.delete(id),
    getSource: () => undefined,
    setLayoutProperty: () => undefined,
    setPaintProperty: () => undefined,
    fitBounds: () => undefined,
  };
  return {
    map: map as unknown as MapLibreMap,
    order,
    moves: () => moves,
  };
}

const EMPTY = { type: 'FeatureCollection' as const, features: [] };
const layersNamed = (count: number) => Array.from({ length: count }, (_, i) => createLayer(`Layer ${i}`, EMPTY));
// The style layers the list asks for, bottom first, above the basemap.
const expected = (basemap: string[], list: UserLayer[]) => [
  ...basemap,
  ...[...list].reverse().flatMap((layer) => styleLayersOf(layer).map(({ id }) => id)),
];

describe('createLayerSync', () => {
  const basemap = ['background', 'land', 'labels'];

  it('draws a list shown for the first time in order without moving a layer', () => {
    const { map, order, moves } = fakeMap(basemap);
    const list = layersNamed(200);
    createLayerSync(map)(list);
    expect(order).toEqual(expected(basemap, list));
    expect(moves()).toBe(0);
  });

  // Each change of the list leaves the map in its order, moving only the
  // style layers of the layers that changed place.
  it.each([
    ['a layer raised one step', (list: UserLayer[]) => moveLayer(list, list[5].id, -1), 3],
    ['the bottom layer raised to the top', (list: UserLayer[]) => [list[list.length - 1], ...list.slice(0, -1)], 3],
    ['a layer removed', (list: UserLayer[]) => removeLayer(list, list[3].id), 0],
    ['a new layer on top', (list: UserLayer[]) => [createLayer('New', EMPTY), ...list], 0],
    ['a new layer in the middle', (list: UserLayer[]) => [...list.slice(0, 4), createLayer('New', EMPTY), ...list.slice(4)], 3],
    ['a layer restyled', (list: UserLayer[]) => list.map((l, i) => (i === 2 ? { ...l, color: '#000000' } : l)), 0],
    ['the list turned upside down', (list: UserLayer[]) => [...list].reverse(), 3 * 9],
  ])('%s', (_, change, maxMoves) => {
    const { map, order, moves } = fakeMap(basemap);
    const sync = createLayerSync(map);
    const list = layersNamed(10);
    sync(list);
    const next = change(list);
    sync(next);
    expect(order).toEqual(expected(basemap, next));
    expect(moves()).toBeLessThanOrEqual(maxMoves);
  });

  it('keeps the order through many shuffles', () => {
    const { map, order } = fakeMap(basemap);
    const sync = createLayerSync(map);
    let list = layersNamed(30);
    let seed = 7;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    for (let round = 0; round < 50; round++) {
      list = [...list].sort(() => random() - 0.5);
      if (round % 5 === 0) list = [createLayer(`Added ${round}`, EMPTY), ...list.slice(1)];
      sync(list);
      expect(order).toEqual(expected(basemap, list));
    }
  });
});

describe('longestIncreasing', () => {
  it.each([
    [[], 0],
    [[5], 1],
    [[3, 1, 2], 2],
    [[0, 1, 2, 3], 4],
    [[3, 2, 1, 0], 1],
    [[2, 7, 1, 8, 2, 8, 1, 8, 2, 8], 3],
    [[0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15], 6],
  ])('%j keeps %i increasing values', (values, length) => {
    const kept = [...longestIncreasing(values)].sort((a, b) => a - b);
    expect(kept).toHaveLength(length);
    for (let i = 1; i < kept.length; i++) expect(values[kept[i]]).toBeGreaterThan(values[kept[i - 1]]);
  });
});
