import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Feature, FeatureCollection, Point } from 'geojson';
import { describe, expect, it, vi } from 'vitest';
import { VectorLoadCancelledError } from '../native/localFiles';
import { readWkb } from './formats/wkb';
import { loadDuckDbVectorFile } from './inPageDatabase';

// Node's sql.js reads its WebAssembly from the package folder.
vi.mock('../sqlite/sqlJs', () => import('../testing/nodeSqlJs'));

// A large dataset, for these tests, is one of three features or more.
vi.mock('../native/localFiles', async (original) => ({
  ...(await original<typeof import('../native/localFiles')>()),
  LARGE_DATASET_FEATURES: 3,
}));

const fixtures = resolve(__dirname, '../../../tests/fixtures/vector-formats');
const fixture = (name: string) => new Uint8Array(readFileSync(resolve(fixtures, name)));
const fileOf = (name: string, bytes: Uint8Array = fixture(name), extension = name.split('.').pop()!) => ({
  name,
  extension,
  bytes: async () => bytes,
  // Files beside the fixture with the same stem (a MapInfo table's .map, .id and .dat).
  companion: async (other: string) => {
    const path = resolve(fixtures, `${name.replace(/\.[^.]+$/, '')}.${other}`);
    return existsSync(path) ? new Uint8Array(readFileSync(path)) : null;
  },
});

function pointOf(collection: FeatureCollection): Feature<Point> {
  const point = collection.features.find((f) => f.geometry?.type === 'Point');
  if (!point) throw new Error('no point');
  return point as Feature<Point>;
}

describe('loadDuckDbVectorFile', () => {
  it.each([
    // file, extension, features, the point's properties
    ['places.gpkg', 'gpkg', 3, { name: 'Lisbon', population: 545923 }],
    ['places_webmercator.gpkg', 'gpkg', 3, { name: 'Lisbon', population: 545923 }],
    ['places.fgb', 'fgb', 3, { name: 'Lisbon', population: 545923 }],
    ['places.fgb', 'flatgeobuf', 3, { name: 'Lisbon', population: 545923 }],
    ['places.parquet', 'parquet', 3, { name: 'Lisbon', population: 545923 }],
    ['places.parquet', 'geoparquet', 3, { name: 'Lisbon', population: 545923 }],
    ['places.gml', 'gml', 3, { name: 'Lisbon', population: '545923' }],
    ['places.tab', 'tab', 3, { name: 'Lisbon', population: 545923 }],
    // The polygon is a HATCH entity.
    ['places.dxf', 'dxf', 3, { Layer: '0', EntityType: 'POINT' }],
  ])('reads %s as .%s', async (name, extension, count, properties) => {
    const collection = await loadDuckDbVectorFile(fileOf(name, fixture(name), extension));
    expect(collection.type).toBe('FeatureCollection');
    expect(collection.features).toHaveLength(count);
    const point = pointOf(collection);
    expect(point.properties).toMatchObject(properties);
    expect(point.geometry.coordinates[0]).toBeCloseTo(-9.1393, 6);
    expect(point.geometry.coordinates[1]).toBeCloseTo(38.7223, 6);
    const line = collection.features.find((f) => f.geometry?.type === 'LineString');
    expect(line?.geometry).toMatchObject({ coordinates: [[expect.closeTo(-9.1774, 6), expect.closeTo(38.693, 6)], expect.anything()] });
    if (count === 3) {
      const polygon = collection.features.find((f) => f.geometry?.type === 'Polygon');
      expect((polygon?.geometry as GeoJSON.Polygon).coordinates[0]).toHaveLength(5);
      expect(JSON.parse(JSON.stringify(collection))).toEqual(collection);
    }
  });

  it.each([
    ['places_pt_tm06.gpkg', fixture('places_pt_tm06.gpkg'), 'gpkg', /^Could not convert this vector file with DuckDB-WASM\. The data is in .*EPSG:3763/],
    ['broken.gpkg', new TextEncoder().encode('not a database'), 'gpkg', /^Could not convert this vector file with DuckDB-WASM\. ./],
    ['broken.fgb', fixture('places.fgb').slice(0, 40), 'fgb', /^Could not convert this vector file with DuckDB-WASM\. ./],
    ['broken.parquet', fixture('places.parquet').slice(0, 600), 'parquet', /^Could not convert this vector file with DuckDB-WASM\. The file is not a readable Parquet file/],
    ['places_pt_tm06.tab', fixture('places_pt_tm06.tab'), 'tab', /^Could not convert this vector file with DuckDB-WASM\. The data is in MapInfo projection 8;/],
    ['lonely.tab', fixture('places.tab'), 'tab', /^Could not convert this vector file with DuckDB-WASM\. The table's \.dat file was not found beside it\.$/],
    ['places.xyz', new Uint8Array(4), 'xyz', /^Could not convert this vector file with DuckDB-WASM\. This build has no in-page reader for \.xyz files\.$/],
  ])('fails on %s with the cause', async (name, bytes, extension, message) => {
    await expect(loadDuckDbVectorFile(fileOf(name, bytes, extension))).rejects.toThrow(message);
  });

  it('asks before a large file unless the native engine already asked', async () => {
    // The threshold is lowered to the fixture's three features (see the mock above).
    const file = fileOf('places.fgb');
    const question = vi.fn(() => false);
    await expect(loadDuckDbVectorFile(file, { largeDatasetQuestion: question })).rejects.toBeInstanceOf(VectorLoadCancelledError);
    expect(question).toHaveBeenCalledWith({ name: 'places.fgb', featureCount: 3 });
    question.mockClear();
    const loaded = await loadDuckDbVectorFile(file, { largeDatasetQuestion: question, counted: true });
    expect(question).not.toHaveBeenCalled();
    expect(loaded.features).toHaveLength(3);
    question.mockReturnValue(true);
    expect((await loadDuckDbVectorFile(fileOf('places.gpkg'), { largeDatasetQuestion: question })).features).toHaveLength(3);
    expect(question).toHaveBeenCalledWith({ name: 'places.gpkg', featureCount: 3 });
  });
});

describe('readWkb', () => {
  const bytes = (...parts: (number | number[])[]) => {
    const out: number[] = [];
    const view = new DataView(new ArrayBuffer(8));
    for (const part of parts) {
      if (Array.isArray(part)) out.push(...part);
      else {
        view.setFloat64(0, part, true);
        out.push(...new Uint8Array(view.buffer));
      }
    }
    return Uint8Array.from(out);
  };
  const le32 = (n: number) => [n & 255, (n >> 8) & 255, (n >> 16) & 255, (n >>> 24) & 255];

  it.each([
    ['ISO point Z', bytes([1], le32(1001), 1, 2, 3), { type: 'Point', coordinates: [1, 2, 3] }],
    ['extended point Z', bytes([1], le32(0x80000001), 1, 2, 3), { type: 'Point', coordinates: [1, 2, 3] }],
    ['point M drops M', bytes([1], le32(2001), 1, 2, 9), { type: 'Point', coordinates: [1, 2] }],
    ['empty point', bytes([1], le32(1), NaN, NaN), { type: 'Point', coordinates: [] }],
    ['multipoint', bytes([1], le32(4), le32(1), [1], le32(1), 5, 6), { type: 'MultiPoint', coordinates: [[5, 6]] }],
  ])('reads %s', (_, wkb, expected) => {
    expect(readWkb(wkb)).toEqual(expected);
  });

  it.each([
    ['truncated', bytes([1], le32(2), le32(3), 1, 2), /ends early/],
    ['a huge count', bytes([1], le32(2), le32(0x7fffffff)), /ends early/],
    ['unknown type', bytes([1], le32(99)), /Unsupported geometry type/],
    ['a circular string', bytes([1], le32(8), le32(3), 0, 0, 1, 1, 2, 0), /curve geometries/],
    ['a curve polygon Z', bytes([1], le32(1010), le32(0)), /curve geometries/],
    ['a multi-surface inside a collection', bytes([1], le32(7), le32(1), [1], le32(12), le32(0)), /curve geometries/],
    ['deep nesting', Uint8Array.from(Array.from({ length: 40 }, () => [1, ...le32(7), ...le32(1)]).flat()), /nested too deeply/],
  ])('refuses %s', (_, wkb, message) => {
    expect(() => readWkb(wkb)).toThrow(message);
  });
});
