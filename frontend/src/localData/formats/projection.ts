// The coordinate systems the page can bring to WGS 84 on its own: WGS 84
// itself and Web Mercator. Any other system needs the native engine.
import type { Feature, FeatureCollection, Geometry, Position } from 'geojson';

const RADIUS = 6378137;

function fromWebMercator([x, y, ...rest]: Position): Position {
  const lon = (x / RADIUS) * (180 / Math.PI);
  const lat = (2 * Math.atan(Math.exp(y / RADIUS)) - Math.PI / 2) * (180 / Math.PI);
  return [lon, lat, ...rest];
}

function toWebMercator([lon, lat, ...rest]: Position): Position {
  const y = Math.log(Math.tan(Math.PI / 4 + (lat * Math.PI) / 360)) * RADIUS;
  // A pole (or beyond) has no place in Web Mercator: moving the point would save another place than the one held.
  if (!Number.isFinite(y)) throw new Error(`A point at latitude ${lat} has no place in Web Mercator, so nothing was saved.`);
  return [(lon * Math.PI * RADIUS) / 180, y, ...rest];
}

function mapGeometry(shape: Geometry, f: (p: Position) => Position): Geometry {
  switch (shape.type) {
    case 'Point':
      return { ...shape, coordinates: shape.coordinates.length ? f(shape.coordinates) : [] };
    case 'MultiPoint':
    case 'LineString':
      return { ...shape, coordinates: shape.coordinates.map(f) } as Geometry;
    case 'MultiLineString':
    case 'Polygon':
      return { ...shape, coordinates: shape.coordinates.map((l) => l.map(f)) } as Geometry;
    case 'MultiPolygon':
      return { ...shape, coordinates: shape.coordinates.map((p) => p.map((l) => l.map(f))) };
    case 'GeometryCollection':
      return { ...shape, geometries: shape.geometries.map((g) => mapGeometry(g, f)) };
  }
}

/** EPSG codes for WGS 84 and Web Mercator under their common aliases. */
const WGS84 = new Set([4326, 4979]);
const WEB_MERCATOR = new Set([3857, 900913, 3785, 102100, 102113]);

function unreadable(label: string): Error {
  return new Error(`The data is in ${label}; only WGS 84 (EPSG:4326) and Web Mercator (EPSG:3857) can be read in the page.`);
}

/**
 * The collection in WGS 84, from data in the system `code` (an EPSG code, or
 * null when the file names none and WGS 84 is assumed). `label` names the
 * system in the error for one the page cannot convert.
 */
export function toWgs84(collection: FeatureCollection, code: number | null, label: string): FeatureCollection {
  if (code === null || WGS84.has(code)) return collection;
  if (!WEB_MERCATOR.has(code)) throw unreadable(label);
  return {
    ...collection,
    features: collection.features.map((feature) => ({
      ...feature,
      geometry: feature.geometry && mapGeometry(feature.geometry, fromWebMercator),
    })),
  };
}

/** A feature in WGS 84 brought into the system `code`, one toWgs84 reads (null: WGS 84). */
export function fromWgs84(feature: Feature, code: number | null, label: string): Feature {
  if (code === null || WGS84.has(code)) return feature;
  if (!WEB_MERCATOR.has(code)) throw unreadable(label);
  return { ...feature, geometry: feature.geometry && mapGeometry(feature.geometry, toWebMercator) };
}
