import type { Feature, FeatureCollection, Geometry } from 'geojson';

const GEOMETRY_TYPES = new Set([
  'Point',
  'MultiPoint',
  'LineString',
  'MultiLineString',
  'Polygon',
  'MultiPolygon',
  'GeometryCollection',
]);

/** Reads GeoJSON text as a feature collection; a lone feature or geometry is wrapped in one. */
export function parseGeoJson(text: string): FeatureCollection {
  let value: { type?: unknown; features?: unknown };
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error('The file is not valid JSON.');
  }
  const type = value?.type;
  if (type === 'FeatureCollection' && Array.isArray(value.features)) return value as FeatureCollection;
  if (type === 'Feature') return { type: 'FeatureCollection', features: [value as Feature] };
  if (typeof type === 'string' && GEOMETRY_TYPES.has(type)) {
    return {
      type: 'FeatureCollection',
      features: [{ type: 'Feature', geometry: value as Geometry, properties: {} }],
    };
  }
  throw new Error('The file holds no GeoJSON feature collection, feature or geometry.');
}

/** The layer name for a file: its name without a GeoJSON or JSON extension. */
export function layerNameForFile(fileName: string): string {
  return fileName.replace(/\.(geo)?json$/i, '') || fileName;
}
