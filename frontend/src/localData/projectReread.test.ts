import type { FeatureCollection } from 'geojson';
import { describe, expect, it, vi } from 'vitest';
import { createLayer, NO_FEATURES } from '../layers/model';
import { VectorLoadCancelledError } from '../native/localFiles';
import { goneFilesWarning, rereadLocalLayers } from './projectReread';

const points = (count: number): FeatureCollection => ({
  type: 'FeatureCollection',
  features: Array.from({ length: count }, () => ({ type: 'Feature', properties: {}, geometry: { type: 'Point', coordinates: [0, 0] } })),
});

// What the path load throws for a file that is gone, as the shell words it.
const GONE = 'Could not convert this vector file with DuckDB-WASM. Could not read local file: No such file or directory (os error 2)';

interface Expected {
  read?: number;
  gone?: string[];
  failed?: number;
}

describe('rereadLocalLayers', () => {
  it.each<[string, string, Expected]>([
    ['a file read again gives its current features', 'read', { read: 4 }],
    ['a gone file names the layer and keeps its data', GONE, { gone: ['roads'] }],
    ['another failure is reported on the layer', 'Could not convert this vector file with DuckDB-WASM. Unexpected token', { failed: 1 }],
    ['the person declining a large file is no failure', 'cancel', {}],
  ])('%s', async (_case, answer, expected) => {
    const layer = createLayer('roads', points(1), { sourcePath: '/data/roads.geojson' });
    const outcome = await rereadLocalLayers([layer], async () => {
      if (answer === 'read') return points(4);
      if (answer === 'cancel') throw new VectorLoadCancelledError();
      throw new Error(answer);
    });
    expect(outcome.read.map((r) => r.data.features.length)).toEqual(expected.read ? [expected.read] : []);
    expect(outcome.gone).toEqual(expected.gone ?? []);
    expect(outcome.failed).toHaveLength(expected.failed ?? 0);
  });

  it('reads only layers from local vector files, and every one of them', async () => {
    const asked: string[] = [];
    const layers = [
      createLayer('roads', points(1), { sourcePath: '/data/roads.geojson' }),
      createLayer('drawn', points(1)),
      createLayer('tiles', NO_FEATURES, {
        sourcePath: '/data/t.mbtiles',
        display: { kind: 'image', url: 'x', coordinates: [[0, 0], [1, 0], [1, 1], [0, 1]] },
      }),
      createLayer('rivers', points(1), { sourcePath: '/gone/rivers.shp' }),
      createLayer('lakes', points(1), { sourcePath: '/gone/lakes.gpkg' }),
    ];
    const outcome = await rereadLocalLayers(layers, async (path) => {
      asked.push(path);
      if (path.startsWith('/gone/')) throw new Error(GONE);
      return points(2);
    });
    expect(asked).toEqual(['/data/roads.geojson', '/gone/rivers.shp', '/gone/lakes.gpkg']);
    expect(outcome.read.map((r) => r.id)).toEqual([layers[0].id]);
    expect(outcome.gone).toEqual(['rivers', 'lakes']);
  });

  it('reads a GeoPackage table layer from its own table', async () => {
    const far = createLayer('far', points(1), { sourcePath: '/data/two.gpkg', metadata: { sourceLayer: 'far' } });
    const load = vi.fn(async () => points(2));
    await rereadLocalLayers([far], load);
    expect(load).toHaveBeenCalledWith('/data/two.gpkg', 'far');
  });
});

describe('goneFilesWarning', () => {
  it('is one warning naming every layer, or none', () => {
    expect(goneFilesWarning([])).toBeNull();
    expect(goneFilesWarning(['rivers'])?.message).toBe('1 local layer could not be read again');
    const two = goneFilesWarning(['rivers', 'lakes']);
    expect(two?.message).toBe('2 local layers could not be read again');
    expect(two?.detail).toContain('rivers, lakes');
    expect(two?.options).toEqual({ sticky: true, dedupeKey: 'local-vector-gone:rivers\nlakes' });
  });
});
