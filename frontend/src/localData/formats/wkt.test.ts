import { describe, expect, it } from 'vitest';
import { readWkt } from './wkt';

describe('readWkt', () => {
  it.each([
    ['POINT (1 2)', { type: 'Point', coordinates: [1, 2] }],
    ['point z (1 2 3)', { type: 'Point', coordinates: [1, 2, 3] }],
    ['POINT M (1 2 9)', { type: 'Point', coordinates: [1, 2] }],
    ['POINT ZM (1 2 3 9)', { type: 'Point', coordinates: [1, 2, 3] }],
    ['POINT EMPTY', { type: 'Point', coordinates: [] }],
    ['SRID=4326;LINESTRING (1 2, -3.5 4e1)', { type: 'LineString', coordinates: [[1, 2], [-3.5, 40]] }],
    [
      'POLYGON ((0 0, 4 0, 4 4, 0 0), (1 1, 2 1, 2 2, 1 1))',
      { type: 'Polygon', coordinates: [[[0, 0], [4, 0], [4, 4], [0, 0]], [[1, 1], [2, 1], [2, 2], [1, 1]]] },
    ],
    ['MULTIPOINT ((1 2), (3 4))', { type: 'MultiPoint', coordinates: [[1, 2], [3, 4]] }],
    ['MULTIPOINT (1 2, 3 4)', { type: 'MultiPoint', coordinates: [[1, 2], [3, 4]] }],
    ['MULTILINESTRING ((1 2, 3 4), (5 6, 7 8))', { type: 'MultiLineString', coordinates: [[[1, 2], [3, 4]], [[5, 6], [7, 8]]] }],
    ['MULTIPOLYGON (((0 0, 1 0, 1 1, 0 0)), EMPTY)', { type: 'MultiPolygon', coordinates: [[[[0, 0], [1, 0], [1, 1], [0, 0]]], []] }],
    [
      'GEOMETRYCOLLECTION (POINT (1 2), LINESTRING EMPTY)',
      { type: 'GeometryCollection', geometries: [{ type: 'Point', coordinates: [1, 2] }, { type: 'LineString', coordinates: [] }] },
    ],
  ])('reads %s', (text, geometry) => {
    expect(readWkt(text)).toEqual(geometry);
  });

  it.each([
    ['CIRCLE (1 2)', '"CIRCLE" is not a geometry type.'],
    ['POINT (1)', 'Expected a coordinate at position 9.'],
    ['POINT (1 2', 'Expected ")" at position 11.'],
    ['POINT (1 2) x', 'The well-known text goes on after its geometry.'],
  ])('refuses %s', (text, message) => {
    expect(() => readWkt(text)).toThrow(message);
  });
});
