// The page's own readers of vector files, by extension: GeoJSON, CSV and TSV
// with coordinate or well-known-text columns, KML, KMZ, GPX, encoded polylines and zipped or
// loose shapefiles. Each takes the file's bytes or text and answers a
// FeatureCollection; CSV without coordinate columns answers null.

import polyline from '@mapbox/polyline';
import { gpx, kml } from '@tmcw/togeojson';
import type { Feature, FeatureCollection, Geometry } from 'geojson';
import JSZip from 'jszip';
import Papa from 'papaparse';
import { parseGeoJson } from '../addData/geojsonFile';
import { errorMessage } from '../log';
import { readWkt } from './formats/wkt';

const LONGITUDE_NAMES = ['longitude', 'lon', 'lng', 'long', 'x'];
const LATITUDE_NAMES = ['latitude', 'lat', 'y'];

function columnNamed(fields: string[], names: string[]): string | undefined {
  for (const name of names) {
    const found = fields.find((field) => field.trim().toLowerCase() === name);
    if (found !== undefined) return found;
  }
  return undefined;
}

const WKT_NAMES = ['wkt', 'geometry', 'geom', 'the_geom', 'wkt_geometry'];

function wktOrNull(text: string | undefined): Geometry | null {
  if (!text?.trim()) return null;
  try {
    return readWkt(text);
  } catch {
    return null;
  }
}

/**
 * Features from a delimited table whose longitude and latitude columns, or
 * else a well-known-text geometry column, can be found; null otherwise. A row
 * whose coordinates are missing or not numbers is kept without a geometry.
 */
export function readDelimited(text: string, delimiter: ',' | '\t' | '' = ''): FeatureCollection | null {
  const parsed = Papa.parse<Record<string, string>>(text.replace(/^\uFEFF/, ''), {
    header: true,
    skipEmptyLines: true,
    delimiter,
  });
  const fields = parsed.meta.fields ?? [];
  const lon = columnNamed(fields, LONGITUDE_NAMES);
  const lat = columnNamed(fields, LATITUDE_NAMES);
  const wkt = lon === undefined || lat === undefined ? columnNamed(fields, WKT_NAMES) : undefined;
  if ((lon === undefined || lat === undefined) && wkt === undefined) return null;
  const geometryColumns = new Set([lon, lat, wkt]);
  const features: Feature[] = parsed.data.map((row) => {
    let geometry: Geometry | null = null;
    if (wkt !== undefined) geometry = wktOrNull(row[wkt]);
    else {
      const x = Number.parseFloat(row[lon as string]);
      const y = Number.parseFloat(row[lat as string]);
      if (Number.isFinite(x) && Number.isFinite(y)) geometry = { type: 'Point', coordinates: [x, y] };
    }
    const properties = Object.fromEntries(Object.entries(row).filter(([key]) => !geometryColumns.has(key)));
    return { type: 'Feature', properties, geometry: geometry as Geometry };
  });
  return { type: 'FeatureCollection', features };
}

function xmlDocument(text: string): Document {
  const document = new DOMParser().parseFromString(text, 'text/xml');
  const error = document.getElementsByTagName('parsererror')[0];
  if (error) throw new Error('The file is not well-formed XML.');
  return document;
}

export function readKml(text: string): FeatureCollection {
  return kml(xmlDocument(text)) as FeatureCollection;
}

export function readGpx(text: string): FeatureCollection {
  try {
    return gpx(xmlDocument(text)) as FeatureCollection;
  } catch (error) {
    throw new Error(`Could not read this GPX file. ${errorMessage(error)}`);
  }
}

export async function readKmz(bytes: Uint8Array): Promise<FeatureCollection> {
  try {
    const zip = await JSZip.loadAsync(bytes);
    const entry = Object.values(zip.files).find((file) => !file.dir && file.name.toLowerCase().endsWith('.kml'));
    if (!entry) throw new Error('The archive holds no KML document.');
    return readKml(await entry.async('string'));
  } catch (error) {
    throw new Error(`Could not read this KMZ file. ${errorMessage(error)}`);
  }
}

/** Lines from encoded polylines, one per non-empty line of the text. */
export function readPolyline(text: string): FeatureCollection {
  try {
    const features: Feature[] = text
      .split(/\r?\n/)
      .map((line) => line.trim())
      .filter(Boolean)
      .map((line) => ({
        type: 'Feature',
        properties: {},
        geometry: { type: 'LineString', coordinates: polyline.decode(line).map(([lat, lon]) => [lon, lat]) },
      }));
    if (!features.length) throw new Error('The file holds no polyline.');
    return { type: 'FeatureCollection', features };
  } catch (error) {
    throw new Error(`Could not read this Polyline file. ${errorMessage(error)}`);
  }
}

// The shapefile reader (with its projection library) loads on first use.
function shapefileReader() {
  return import('./formats/shapefile');
}

/** Every shapefile in a zip archive, as one collection; side files are found by name, whatever their case. */
export async function readZippedShapefile(bytes: Uint8Array): Promise<FeatureCollection> {
  const zip = await JSZip.loadAsync(bytes);
  const entries = Object.values(zip.files).filter((file) => !file.dir && !file.name.includes('__MACOSX'));
  const shps = entries.filter((file) => file.name.toLowerCase().endsWith('.shp'));
  if (!shps.length) throw new Error('The archive holds no shapefile (.shp).');
  const { readShapefileParts } = await shapefileReader();
  const features: Feature[] = [];
  for (const shp of shps) {
    const stem = shp.name.slice(0, -3).toLowerCase();
    const side = (extension: string) => entries.find((file) => file.name.toLowerCase() === stem + extension);
    const [dbf, prj, cpg] = [side('dbf'), side('prj'), side('cpg')];
    const collection = await readShapefileParts({
      shp: await shp.async('uint8array'),
      ...(dbf ? { dbf: await dbf.async('uint8array') } : {}),
      ...(prj ? { prj: await prj.async('string') } : {}),
      ...(cpg ? { cpg: await cpg.async('string') } : {}),
    });
    features.push(...collection.features);
  }
  return { type: 'FeatureCollection', features };
}

/** A loose shapefile with the sidecars found next to it (by extension). */
export async function readShapefile(shp: Uint8Array, sidecars: Map<string, Uint8Array>): Promise<FeatureCollection> {
  const text = (ext: string) => {
    const data = sidecars.get(ext);
    return data ? new TextDecoder().decode(data) : undefined;
  };
  const dbf = sidecars.get('dbf');
  const [prj, cpg] = [text('prj'), text('cpg')];
  return (await shapefileReader()).readShapefileParts({
    shp,
    ...(dbf ? { dbf } : {}),
    ...(prj ? { prj } : {}),
    ...(cpg ? { cpg } : {}),
  });
}

export { parseGeoJson };
