// The page's own readers of vector files, by extension: GeoJSON, CSV and TSV
// with coordinate or well-known-text columns, KML, KMZ, GPX, encoded polylines and zipped or
// loose shapefiles. Each takes the file's bytes or text and answers a
// FeatureCollection; CSV without coordinate columns answers null.

import polyline from '@mapbox/polyline';
import { gpx, kml } from '@tmcw/togeojson';
import type { Feature, FeatureCollection, Geometry, GeometryCollection } from 'geojson';
import JSZip from 'jszip';
import { parseGeoJson } from './geojsonFile';
import { errorMessage } from '../log';
import { readDelimitedFeatures } from './formats/delimited';
import { realNumber } from './formats/integers';

/**
 * Features from a delimited table whose longitude and latitude columns, or
 * else a well-known-text geometry column, can be found; null otherwise. A row
 * whose coordinates are missing or not numbers is kept without a geometry.
 * `csvt` is the .csvt beside the file, when there is one.
 */
export function readDelimited(text: string, delimiter: '\t' | '' = '', csvt?: string | null): FeatureCollection | null {
  const features = readDelimitedFeatures(text, delimiter || null, csvt);
  return features && { type: 'FeatureCollection', features };
}

function xmlDocument(text: string): Document {
  const document = new DOMParser().parseFromString(text, 'text/xml');
  const error = document.getElementsByTagName('parsererror')[0];
  if (error) {
    const where = /line (\d+)\D+?column (\d+)/i.exec(error.textContent ?? '');
    throw new Error(`The file is not well-formed XML${where ? ` (line ${where[1]}, column ${where[2]})` : ''}.`);
  }
  return document;
}

function kmlDocument(text: string): Document {
  const document = xmlDocument(text);
  const root = document.documentElement.localName;
  if (root !== 'kml') throw new Error(`The file is not a KML document (its root element is <${root}>).`);
  return document;
}

const MULTI_TYPES = { Point: 'MultiPoint', LineString: 'MultiLineString', Polygon: 'MultiPolygon' } as const;

/** A KML MultiGeometry of one simple kind as its multi geometry, as GDAL reads it; others as they are. */
function multiGeometry(shape: Geometry | null): Geometry | null {
  if (shape?.type !== 'GeometryCollection' || !shape.geometries.length) return shape;
  const kind = shape.geometries[0].type;
  if (!(kind in MULTI_TYPES) || shape.geometries.some((g) => g.type !== kind)) return shape;
  return {
    type: MULTI_TYPES[kind as keyof typeof MULTI_TYPES],
    coordinates: shape.geometries.map((g) => (g as Exclude<Geometry, GeometryCollection>).coordinates),
  } as Geometry;
}

/**
 * Writes the infinities of typed real fields ("inf", "-inf", as GDAL writes
 * them) as the reader's converter reads them; it would make them NaN.
 */
function spellInfinities(document: Document) {
  const real = new Set(
    Array.from(document.getElementsByTagName('SimpleField'))
      .filter((field) => ['float', 'double'].includes(field.getAttribute('type') ?? ''))
      .map((field) => field.getAttribute('name') ?? ''),
  );
  if (!real.size) return;
  for (const data of Array.from(document.getElementsByTagName('SimpleData'))) {
    if (!real.has(data.getAttribute('name') ?? '')) continue;
    const value = realNumber(data.textContent ?? '');
    if (value === Infinity || value === -Infinity) data.textContent = String(value);
  }
}

/** A description held in CDATA (HTML) as its text, as GDAL reads it; the reader makes it an object. */
function plainDescription(properties: Feature['properties']): Feature['properties'] {
  const description = properties?.description as { '@type'?: string; value?: unknown } | undefined;
  if (description?.['@type'] !== 'html') return properties;
  return { ...properties, description: String(description.value ?? '') };
}

function kmlFeatures(document: Document): Feature[] {
  spellInfinities(document);
  return (kml(document) as FeatureCollection).features.map((feature) => ({
    ...feature,
    properties: plainDescription(feature.properties),
    geometry: multiGeometry(feature.geometry) as Geometry,
  }));
}

export function readKml(text: string): FeatureCollection {
  try {
    return { type: 'FeatureCollection', features: kmlFeatures(kmlDocument(text)) };
  } catch (error) {
    throw new Error(`Could not read this KML file. ${errorMessage(error)}`);
  }
}

export function readGpx(text: string): FeatureCollection {
  try {
    return gpx(xmlDocument(text)) as FeatureCollection;
  } catch (error) {
    throw new Error(`Could not read this GPX file. ${errorMessage(error)}`);
  }
}

/** The archive entry `href` names from the document `from`; null for a link outside the archive. */
function entryNamed(zip: JSZip, from: string, href: string): string | null {
  if (!href || /^[a-z][a-z0-9+.-]*:/i.test(href) || href.startsWith('/')) return null;
  const parts = from.split('/').slice(0, -1);
  for (const part of href.split(/[?#]/)[0].split('/')) {
    if (part === '..') parts.pop();
    else if (part && part !== '.') parts.push(part);
  }
  const name = parts.join('/').toLowerCase();
  return Object.keys(zip.files).find((entry) => entry.toLowerCase() === name && !zip.files[entry].dir) ?? null;
}

/** Linked documents read from one archive, at most. */
const KMZ_DOCUMENTS = 500;

/**
 * The features of a KMZ archive: its main document (doc.kml, or else its first
 * .kml) and every document of the archive its network links lead to, in link
 * order, as GDAL's LIBKML driver writes one layer per linked document.
 */
export async function readKmz(bytes: Uint8Array): Promise<FeatureCollection> {
  try {
    const zip = await JSZip.loadAsync(bytes);
    const documents = Object.values(zip.files).filter((file) => !file.dir && file.name.toLowerCase().endsWith('.kml'));
    const main = documents.find((file) => file.name.toLowerCase() === 'doc.kml') ?? documents[0];
    if (!main) throw new Error('The archive holds no KML document.');
    const features: Feature[] = [];
    const read = new Set<string>();
    const outside: string[] = [];
    const visit = async (name: string) => {
      if (read.has(name) || read.size >= KMZ_DOCUMENTS) return;
      read.add(name);
      const document = kmlDocument(await zip.files[name].async('string'));
      const linked: string[] = [];
      for (const link of Array.from(document.getElementsByTagName('NetworkLink'))) {
        const href = link.getElementsByTagName('href')[0]?.textContent?.trim() ?? '';
        const entry = entryNamed(zip, name, href);
        if (entry) linked.push(entry);
        else outside.push(href);
        // A link is not a feature: what it leads to is read in its place.
        link.parentNode?.removeChild(link);
      }
      features.push(...kmlFeatures(document));
      for (const entry of linked) await visit(entry);
    };
    await visit(main.name);
    if (!features.length && outside.length) {
      throw new Error(`Its document only links to data outside the archive (${outside[0]}), which the page does not fetch.`);
    }
    return { type: 'FeatureCollection', features };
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
