// FlatGeobuf files read in the page with the format's own library. The file's
// framing is checked first, so a truncated or empty file says so instead of
// failing inside the library; 64-bit integer columns are read again from the
// raw properties, as the library rounds them to numbers.
import type { Feature, FeatureCollection } from 'geojson';
import { deserialize } from 'flatgeobuf/geojson';
import type { HeaderMeta } from 'flatgeobuf';
import { exactInteger } from './integers';
import { toWgs84 } from './projection';

const MAGIC = [0x66, 0x67, 0x62, 0x03];
// Column types (the format's ColumnType): bytes a value takes, or -1 for a length-prefixed one.
const LONG = 7;
const ULONG = 8;
const VALUE_BYTES = [1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, -1, -1, -1, -1];

/** Packed R-tree bytes for `count` features with `nodeSize` children per node. */
function indexBytes(count: number, nodeSize: number): number {
  let level = count;
  let nodes = count;
  do {
    level = Math.ceil(level / nodeSize);
    nodes += level;
  } while (level !== 1);
  return nodes * 40;
}

/** Where the features start, after the magic bytes, the header and the index; errors say what is cut short. */
function checkFraming(bytes: Uint8Array, header: () => HeaderMeta | null): void {
  if (bytes.length === 0) throw new Error('The file is empty (0 bytes).');
  if (bytes.length < 12 || !MAGIC.every((b, i) => bytes[i] === b)) {
    if (MAGIC.slice(0, Math.min(bytes.length, 4)).every((b, i) => bytes[i] === b)) {
      throw new Error(`The FlatGeobuf file is truncated: it ends within its header (${bytes.length} bytes).`);
    }
    throw new Error('The file is not a FlatGeobuf file.');
  }
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const headerEnd = 12 + view.getUint32(8, true);
  if (headerEnd > bytes.length) {
    throw new Error(`The FlatGeobuf file is truncated: it ends within its header (${bytes.length} bytes).`);
  }
  const meta = header();
  if (!meta) return;
  let at = headerEnd + (meta.indexNodeSize > 0 && meta.featuresCount > 0 ? indexBytes(meta.featuresCount, meta.indexNodeSize) : 0);
  let count = 0;
  while (at < bytes.length) {
    if (at + 4 > bytes.length) break;
    at += 4 + view.getUint32(at, true);
    if (at > bytes.length) break;
    count++;
  }
  if (at !== bytes.length || (meta.featuresCount > 0 && count < meta.featuresCount)) {
    const of = meta.featuresCount > 0 ? ` of ${meta.featuresCount}` : '';
    throw new Error(`The FlatGeobuf file is truncated: it holds ${count}${of} features whole.`);
  }
}

/** The exact values of the 64-bit integer columns of each feature, read from its raw properties. */
async function exactLongs(bytes: Uint8Array, header: HeaderMeta): Promise<Map<string, number | string>[] | null> {
  const columns = header.columns ?? [];
  if (!columns.some((c) => c.type === LONG || c.type === ULONG)) return null;
  const { deserialize: raw } = await import('flatgeobuf/generic');
  const out: Map<string, number | string>[] = [];
  const fromFeature = (_id: number, feature: { propertiesArray(): Uint8Array | null; propertiesLength(): number }) => {
    const values = new Map<string, number | string>();
    const array = feature.propertiesArray();
    if (array) {
      const view = new DataView(array.buffer, array.byteOffset, array.byteLength);
      for (let at = 0; at + 2 <= feature.propertiesLength(); ) {
        const column = columns[view.getUint16(at, true)];
        at += 2;
        if (!column) break;
        if (column.type === LONG) values.set(column.name, exactInteger(view.getBigInt64(at, true)));
        if (column.type === ULONG) values.set(column.name, exactInteger(view.getBigUint64(at, true)));
        const size = VALUE_BYTES[column.type];
        at += size >= 0 ? size : 4 + view.getUint32(at, true);
      }
    }
    out.push(values);
    return {};
  };
  for await (const _ of raw(bytes, { fromFeature: fromFeature as never })) {
    // The values are gathered by fromFeature.
  }
  return out;
}

export async function readFlatGeobuf(bytes: Uint8Array): Promise<FeatureCollection> {
  let header: HeaderMeta | null = null;
  const features: Feature[] = [];
  checkFraming(bytes, () => null);
  try {
    for await (const feature of deserialize(bytes, { headerMetaFn: (meta) => (header = meta) })) {
      features.push(feature as Feature);
    }
  } catch {
    checkFraming(bytes, () => header);
    throw new Error('The FlatGeobuf file is damaged: its features could not be read.');
  }
  checkFraming(bytes, () => header);
  const meta = header as HeaderMeta | null;
  const longs = meta && (await exactLongs(bytes, meta));
  longs?.forEach((values, index) => {
    const properties = features[index]?.properties;
    if (properties) for (const [name, value] of values) properties[name] = value;
  });
  const crs = meta?.crs;
  const organization = (crs?.org ?? 'EPSG').toUpperCase();
  // A code of 0 (or no system) means the writer named none; WGS 84 is assumed.
  const code = !crs || crs.code === 0 ? null : organization === 'EPSG' ? crs.code : -1;
  const label = crs ? `${crs.name ?? 'an unnamed coordinate system'} (${organization}:${crs.code || crs.code_string})` : '';
  return toWgs84({ type: 'FeatureCollection', features }, code, label);
}

export async function countFlatGeobuf(bytes: Uint8Array): Promise<number> {
  checkFraming(bytes, () => null);
  return new Promise((resolve, reject) => {
    const features = deserialize(bytes, { headerMetaFn: (meta) => resolve(meta.featuresCount) });
    // Reading the first feature is enough to have the header.
    features.next().then(() => resolve(0), () => reject(new Error('The FlatGeobuf file is damaged: its header could not be read.')));
  });
}
