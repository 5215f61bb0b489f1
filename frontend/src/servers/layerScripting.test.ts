import type { Feature } from 'geojson';
import { describe, expect, it } from 'vitest';
import { createLayer, NO_FEATURES } from '../layers/model';
import { layerBounds } from './layerScripting';

const point = (lon: number, lat: number): Feature => ({ type: 'Feature', properties: {}, geometry: { type: 'Point', coordinates: [lon, lat] } });

describe('the extent a new layer is shown at', () => {
  it('covers every feature of a large file, skipping positions that are not numbers', () => {
    const features = Array.from({ length: 300_000 }, (_, i) => point((i % 360) - 180, (i % 170) - 85));
    features.push(point(Number.NaN, 89), { type: 'Feature', properties: {}, geometry: null as never });
    expect(layerBounds(createLayer('big', { type: 'FeatureCollection', features }))).toEqual([-180, -85, 179, 84]);
  });

  it('takes a picture by its corners, tiles by their stated bounds, and nothing from an empty layer', () => {
    const picture = createLayer('tif', NO_FEATURES, {
      display: { kind: 'image', url: 'blob:x', coordinates: [[-10, 20], [30, 20], [30, -5], [-10, -5]] },
    });
    expect(layerBounds(picture)).toEqual([-10, -5, 30, 20]);
    const tiles = createLayer('wms', NO_FEATURES, { display: { kind: 'web-tiles', tiles: [], tileSize: 256, address: 'x', bounds: [1, 2, 3, 4] } });
    expect(layerBounds(tiles)).toEqual([1, 2, 3, 4]);
    expect(layerBounds(createLayer('empty', NO_FEATURES))).toBeNull();
  });
});
