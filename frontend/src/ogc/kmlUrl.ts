// A KML or KMZ layer from an address: the bytes tell which it is (a KMZ is a
// zip archive, beginning "PK").
import type { FeatureCollection } from 'geojson';
import { readKml, readKmz } from '../localData/vectorReaders';
import { decodeBody, fetchKmlBytes } from './serviceFetch';

export async function kmlFromUrl(address: string, signal?: AbortSignal): Promise<{ fileName: string; data: FeatureCollection }> {
  const bytes = await fetchKmlBytes(address, signal);
  const kmz = bytes.length >= 2 && bytes[0] === 0x50 && bytes[1] === 0x4b;
  const last = decodeURIComponent(new URL(address).pathname.split('/').filter(Boolean).pop() ?? '') || 'layer';
  const fileName = `${last.replace(/\.km[lz]$/i, '')}.${kmz ? 'kmz' : 'kml'}`;
  return { fileName, data: kmz ? await readKmz(bytes) : readKml(decodeBody(bytes, null)) };
}
