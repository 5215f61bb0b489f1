import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../testing/fakeShell';
import { droppedKind } from './droppedFiles';
import { loadVectorFromPath } from './vectorFile';

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('a vector file by path', () => {
  it('that is missing reports the read error, not a missing reader', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'debug').mockImplementation(() => {});
    installFakeShell({
      'plugin:fs|read_file': () => {
        throw 'forbidden path: /gone/roads.geojson';
      },
      'plugin:fs|read_text_file': () => {
        throw 'forbidden path: /gone/roads.geojson';
      },
      read_local_file: () => {
        throw 'Could not read local file: No such file or directory (os error 2)';
      },
    });
    await expect(loadVectorFromPath('/gone/roads.geojson')).rejects.toThrow(
      'Could not convert this vector file with DuckDB-WASM. Could not read local file: No such file or directory (os error 2)',
    );
  });
});

describe('dropped files', () => {
  it.each([
    ['Harbour.quillmor', 'project'],
    ['Harbour.QUILLMOR.json', 'project'],
    ['roads.json', 'vector'],
    ['roads.geojson', 'vector'],
    ['parcels.gpkg', 'vector'],
    ['route.polyline', 'vector'],
    ['tiles.MBTiles', 'mbtiles'],
    ['dem.tif', 'raster'],
    ['roads.shp.xml', 'other'],
    ['notes.txt', 'other'],
  ])('%s is a %s file', (name, kind) => {
    expect(droppedKind(name)).toBe(kind);
  });
});
