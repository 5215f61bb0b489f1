import { describe, expect, it } from 'vitest';
import { layerNameForFile, parseGeoJson } from './geojsonFile';

const point = { type: 'Point', coordinates: [10, 50] };
const feature = { type: 'Feature', geometry: point, properties: { name: 'A' } };

describe('parseGeoJson', () => {
  it.each([
    ['a feature collection as it is', { type: 'FeatureCollection', features: [feature] }, [feature]],
    ['a single feature wrapped', feature, [feature]],
    ['a bare geometry wrapped', point, [{ type: 'Feature', geometry: point, properties: {} }]],
  ])('reads %s', (_, input, features) => {
    expect(parseGeoJson(JSON.stringify(input))).toEqual({ type: 'FeatureCollection', features });
  });

  const named = (name: string, coordinates: number[]) =>
    `{"type":"FeatureCollection","crs":{"type":"name","properties":{"name":"${name}"}},` +
    `"features":[{"type":"Feature","properties":{},"geometry":{"type":"Point","coordinates":[${coordinates}]}}]}`;

  it.each([
    ['urn:ogc:def:crs:EPSG::3857', [1113194.9079327357, 6446275.841017158]],
    ['EPSG:3857', [1113194.9079327357, 6446275.841017158]],
    ['urn:ogc:def:crs:OGC:1.3:CRS84', [10, 50]],
    ['urn:ogc:def:crs:EPSG::4326', [10, 50]],
  ])('places a collection whose crs member names %s in WGS 84', (name, coordinates) => {
    const [x, y] = (parseGeoJson(named(name, coordinates)).features[0].geometry as { coordinates: number[] }).coordinates;
    expect(x).toBeCloseTo(10, 9);
    expect(y).toBeCloseTo(50, 9);
  });

  it('refuses a collection in any other system, naming it', () => {
    expect(() => parseGeoJson(named('urn:ogc:def:crs:EPSG::32632', [500000, 5500000]))).toThrow(
      'The data is in urn:ogc:def:crs:EPSG::32632; only WGS 84 (EPSG:4326) and Web Mercator (EPSG:3857) can be read in the page.',
    );
  });

  it('keeps integers beyond 2^53 exact, as their digits', () => {
    const text =
      '{"type":"Feature","geometry":null,"properties":{"big":9007199254740993,"low":-9007199254740995,' +
      '"safe":9007199254740991,"real":12345678901234567.5,"text":"9007199254740993 \\" 12345678901234567"}}';
    expect(parseGeoJson(text).features[0].properties).toEqual({
      big: '9007199254740993',
      low: '-9007199254740995',
      safe: 9007199254740991,
      real: 12345678901234567.5,
      text: '9007199254740993 " 12345678901234567',
    });
  });

  it.each([
    ['text that is not JSON', '{"type": "Feat', 'The file is not valid JSON.'],
    ['JSON that is not GeoJSON', '{"name": "layers"}', 'The file holds no GeoJSON feature collection, feature or geometry.'],
    ['a collection without features', '{"type": "FeatureCollection"}', 'The file holds no GeoJSON feature collection, feature or geometry.'],
    ['null', 'null', 'The file holds no GeoJSON feature collection, feature or geometry.'],
  ])('refuses %s', (_, text, message) => {
    expect(() => parseGeoJson(text)).toThrow(message);
  });
});

describe('layerNameForFile', () => {
  it.each([
    ['rivers.geojson', 'rivers'],
    ['Parks.JSON', 'Parks'],
    ['survey.2024.geojson', 'survey.2024'],
    ['.geojson', '.geojson'],
    ['notes.txt', 'notes.txt'],
  ])('%s → %s', (file, name) => expect(layerNameForFile(file)).toBe(name));
});
