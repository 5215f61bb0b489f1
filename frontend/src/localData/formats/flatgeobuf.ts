// FlatGeobuf files read in the page with the format's own library.
import type { Feature, FeatureCollection } from 'geojson';
import { deserialize } from 'flatgeobuf/geojson';
import type { HeaderMeta } from 'flatgeobuf';
import { toWgs84 } from './projection';

export async function readFlatGeobuf(bytes: Uint8Array): Promise<FeatureCollection> {
  let header: HeaderMeta | null = null;
  const features: Feature[] = [];
  for await (const feature of deserialize(bytes, { headerMetaFn: (meta) => (header = meta) })) {
    features.push(feature as Feature);
  }
  const crs = (header as HeaderMeta | null)?.crs;
  const organization = (crs?.org ?? 'EPSG').toUpperCase();
  // A code of 0 (or no system) means the writer named none; WGS 84 is assumed.
  const code = !crs || crs.code === 0 ? null : organization === 'EPSG' ? crs.code : -1;
  const label = crs ? `${crs.name ?? 'an unnamed coordinate system'} (${organization}:${crs.code || crs.code_string})` : '';
  return toWgs84({ type: 'FeatureCollection', features }, code, label);
}

export function countFlatGeobuf(bytes: Uint8Array): Promise<number> {
  return new Promise((resolve, reject) => {
    const features = deserialize(bytes, { headerMetaFn: (meta) => resolve(meta.featuresCount) });
    // Reading the first feature is enough to have the header.
    features.next().then(() => resolve(0), reject);
  });
}
