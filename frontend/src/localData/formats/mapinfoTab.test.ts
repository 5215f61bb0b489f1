import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Point, Polygon } from 'geojson';
import { describe, expect, it } from 'vitest';
import { readMapInfoTab } from './mapinfoTab';

// Tables written by GDAL's MapInfo driver (see the fixtures' README).
const folder = resolve(__dirname, '../../../../tests/fixtures/vector-formats/mapinfo');
type Change = Record<string, (bytes: Uint8Array) => Uint8Array | void>;
const read = (stem: string, change: Change = {}) => {
  const file = (extension: string) => {
    const bytes = new Uint8Array(readFileSync(resolve(folder, `${stem}.${extension}`)));
    return change[extension]?.(bytes) ?? bytes;
  };
  return readMapInfoTab(file('tab'), async (extension) => file(extension));
};

describe('readMapInfoTab', () => {
  it('reads compressed multi-part objects, rows without geometry and typed fields', async () => {
    const table = await read('shapes');
    expect(table.features.map((f) => f.properties)).toEqual([
      { name: 'Harbour', count: 7, depth: 12.5, opened: '2020-03-04', ok: 1 },
      { name: 'Quay', count: -2, depth: 0.25, opened: '1999-12-31', ok: 0 },
      { name: 'Docks', count: 3, depth: 0, opened: null, ok: 1 },
      { name: 'Nothing', count: 0, depth: 1, opened: null, ok: 0 },
    ]);
    expect(table.features.map((f) => f.geometry)).toEqual([
      { type: 'Point', coordinates: [-9.14, 38.72] },
      {
        type: 'MultiLineString',
        coordinates: [
          [[-9.15, 38.7], [-9.14, 38.71]],
          [[-9.13, 38.7], [-9.12, 38.72], [-9.11, 38.73]],
        ],
      },
      {
        type: 'MultiPolygon',
        coordinates: [
          [[[-9.15, 38.7], [-9.14, 38.7], [-9.14, 38.71], [-9.15, 38.7]]],
          [[[-9.13, 38.7], [-9.12, 38.7], [-9.12, 38.71], [-9.13, 38.7]]],
        ],
      },
      null,
    ]);
  });

  it('reads full-width coordinates and a region with a hole', async () => {
    const table = await read('world');
    expect(table.features.map((f) => f.geometry)).toEqual([
      { type: 'Point', coordinates: [-9.14, 38.72] },
      { type: 'Point', coordinates: [18.42, -33.92] },
      { type: 'LineString', coordinates: [[-9.14, 38.72], [0, 10], [18.42, -33.92]] },
      {
        type: 'Polygon',
        coordinates: [
          [[10, 0], [30, 0], [20, 20], [10, 0]],
          [[18, 4], [22, 4], [20, 8], [18, 4]],
        ],
      },
    ]);
  });

  it('follows a large region through its chain of coordinate blocks', async () => {
    const [ring] = (await read('ring')).features;
    const outer = (ring.geometry as Polygon).coordinates[0];
    expect(outer).toHaveLength(33001);
    expect(outer[0]).toEqual(outer[33000]);
    expect(outer[0]).toEqual([-9.09, 38.7]);
    for (const [x, y] of outer) expect(Math.hypot(x + 9.1, y - 38.7)).toBeCloseTo(0.01, 5);
  });

  // The header as GDAL writes EPSG:3857 ("Earth Projection 10, 157, "m", 0"), or 10 on datum 104 (World Mercator).
  const mercator = (datum: number) => (map: Uint8Array) => {
    new DataView(map.buffer, map.byteOffset).setInt16(0x16a, datum, true);
    map[0x16d] = 10;
    map[0x16f] = 7;
  };

  it('reads a table in Web Mercator into WGS 84, and refuses World Mercator', async () => {
    const [first] = (await read('world', { map: mercator(157) })).features;
    const [lon, lat] = (first.geometry as Point).coordinates;
    expect(lon).toBeCloseTo((-9.14 / 6378137) * (180 / Math.PI), 12);
    expect(lat).toBeCloseTo((38.72 / 6378137) * (180 / Math.PI), 9);
    await expect(read('world', { map: mercator(104) })).rejects.toThrow(
      'The data is in MapInfo projection 10; only WGS 84 (EPSG:4326) and Web Mercator (EPSG:3857) can be read in the page.',
    );
  });

  it('leaves out deleted rows', async () => {
    const table = await read('shapes', { dat: (dat) => void (dat[0xc1 + 275] = 0x2a) });
    expect(table.features.map((f) => f.properties?.name)).toEqual(['Harbour', 'Docks', 'Nothing']);
  });

  it.each<[string, string, Change, RegExp]>([
    ['a zeroed coordinate block', 'shapes', { map: (map) => void map.fill(0, 0x600) }, /broken coordinate block/],
    ['a coordinate block chained to itself', 'ring', { map: (map) => map.set([0, 6, 0, 0], 0x604) }, /looping chain of coordinate blocks/],
    ['a .dat with another field count', 'shapes', { dat: (dat) => void (dat[0x20 + 32] = 0x0d) }, /has 1 fields where the \.tab file lists 5/],
    ['another kind of table', 'shapes', { tab: (tab) => new TextEncoder().encode(new TextDecoder().decode(tab).replace('NATIVE', 'RASTER')) },
      /Only native MapInfo tables/],
  ])('refuses %s', async (_, stem, change, message) => {
    await expect(read(stem, change)).rejects.toThrow(message);
  });
});
