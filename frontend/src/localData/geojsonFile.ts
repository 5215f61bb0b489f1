import type { Feature, FeatureCollection, Geometry } from 'geojson';
import { parseJsonExact } from './formats/integers';
import { toWgs84 } from './formats/projection';

const GEOMETRY_TYPES = new Set([
  'Point',
  'MultiPoint',
  'LineString',
  'MultiLineString',
  'Polygon',
  'MultiPolygon',
  'GeometryCollection',
]);

/**
 * The system a GeoJSON `crs` member names (the 2008 form GDAL still writes for
 * data not in WGS 84): null for none, CRS84 or WGS 84, else its EPSG code, or
 * -1 for one that names no EPSG code.
 */
export function crsOf(crs: unknown): { code: number | null; label: string } {
  if (!crs || typeof crs !== 'object') return { code: null, label: '' };
  const { type, properties } = crs as { type?: unknown; properties?: { name?: unknown; code?: unknown } };
  if (type === 'EPSG' && Number.isInteger(Number(properties?.code))) {
    return { code: Number(properties?.code), label: `EPSG:${properties?.code}` };
  }
  const name = typeof properties?.name === 'string' ? properties.name : '';
  if (/crs:?84$/i.test(name)) return { code: null, label: name };
  const epsg = /^(?:urn:ogc:def:crs:EPSG:[\d.]*:|EPSG:{1,2}|https?:\/\/www\.opengis\.net\/def\/crs\/EPSG\/\d+\/)(\d+)$/i.exec(name);
  return epsg ? { code: Number(epsg[1]), label: name } : { code: -1, label: name || 'an unnamed coordinate system' };
}

/**
 * Reads GeoJSON text as a feature collection in WGS 84; a lone feature or
 * geometry is wrapped in one. Integers beyond 2^53 are kept as their digits.
 */
export function parseGeoJson(text: string): FeatureCollection {
  let value: { type?: unknown; features?: unknown; crs?: unknown };
  try {
    value = parseJsonExact(text) as typeof value;
  } catch {
    throw new Error('The file is not valid JSON.');
  }
  const type = value?.type;
  if (type === 'FeatureCollection' && Array.isArray(value.features)) {
    const { code, label } = crsOf(value.crs);
    if (code === null) return value as FeatureCollection;
    const { crs: _named, ...collection } = value;
    return toWgs84(collection as FeatureCollection, code, label);
  }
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
