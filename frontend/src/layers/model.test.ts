import { describe, expect, it } from 'vitest';
import { createLayer, drawnInOwnColours, moveLayer, withLayerOnTop, type LayerDisplay, type UserLayer } from './model';

const layers = ['a', 'b', 'c'].map((id) => ({ id }) as UserLayer);
const ids = (list: UserLayer[]) => list.map((l) => l.id).join('');

describe('moveLayer', () => {
  it.each([
    ['b', -1, 'bac'],
    ['b', 1, 'acb'],
    ['a', -1, 'abc'],
    ['c', 1, 'abc'],
    ['missing', 1, 'abc'],
  ] as const)('moving %s by %i gives %s', (id, step, order) => {
    expect(ids(moveLayer(layers, id, step))).toBe(order);
  });
});

describe('drawnInOwnColours', () => {
  const mbtiles = (type: 'vector' | 'raster') =>
    ({ kind: 'mbtiles', source: { type } }) as LayerDisplay;
  it.each([
    ['features', undefined, false],
    ['vector tiles', mbtiles('vector'), false],
    ['raster tiles', mbtiles('raster'), true],
    ['an image', { kind: 'image' } as LayerDisplay, true],
    ['web tiles', { kind: 'web-tiles' } as LayerDisplay, true],
    ['vector tiles from a tile server', { kind: 'vector-tiles' } as LayerDisplay, false],
  ] as const)('%s', (_name, display, expected) => {
    expect(drawnInOwnColours({ display })).toBe(expected);
  });
});

describe('withLayerOnTop', () => {
  const none = { type: 'FeatureCollection' as const, features: [] };
  it('gives a layer whose name is taken the next free number', () => {
    let list: UserLayer[] = [];
    for (const name of ['roads', 'roads', 'rivers', 'roads']) list = withLayerOnTop(list, createLayer(name, none));
    expect(list.map((layer) => layer.name)).toEqual(['roads (3)', 'rivers', 'roads (2)', 'roads']);
  });
});
