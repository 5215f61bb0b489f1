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
