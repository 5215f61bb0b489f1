// GML files, read with the same reader as WFS answers in GML.
import type { FeatureCollection } from 'geojson';
import { readGmlFeatures } from '../../ogc/gml';
import { toWgs84 } from './projection';

/** The EPSG code in a GML srsName (URN, URL or short form); null for CRS84 or none. */
function codeOf(srsName: string | null): number | null {
  if (!srsName || /crs84/i.test(srsName)) return null;
  const match = /epsg.*?(\d+)\s*$/i.exec(srsName);
  return match ? Number(match[1]) : -1;
}

export function readGmlFile(text: string): FeatureCollection {
  const doc = new DOMParser().parseFromString(text, 'application/xml');
  if (doc.getElementsByTagName('parsererror').length > 0) throw new Error('The file is not well-formed XML.');
  const srsName = doc.querySelector('[srsName]')?.getAttribute('srsName') ?? null;
  return toWgs84(readGmlFeatures(doc), codeOf(srsName), srsName ?? '');
}
