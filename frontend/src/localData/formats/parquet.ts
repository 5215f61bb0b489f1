// (Geo)Parquet tables read in the page (hyparquet, pure JavaScript): the
// geometry column named by the file's "geo" metadata, or else a binary column
// called geometry, geom or wkb_geometry, in well-known binary.
import type { Feature, FeatureCollection, Geometry } from 'geojson';
import { parquetMetadata, parquetReadObjects, type FileMetaData } from 'hyparquet';
import { exactInteger } from './integers';
import { toWgs84 } from './projection';
import { readWkb } from './wkb';

interface GeoColumn {
  name: string;
  code: number | null;
  label: string;
}

function arrayBufferOf(bytes: Uint8Array): ArrayBuffer {
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
}

/** The system of a GeoParquet column: absent means OGC:CRS84 (longitude, latitude). */
function systemOf(crs: unknown): { code: number | null; label: string } {
  if (crs === undefined) return { code: null, label: 'OGC:CRS84' };
  const json = crs as { name?: string; id?: { authority?: string; code?: unknown } } | null;
  const authority = String(json?.id?.authority ?? '').toUpperCase();
  const code = Number(json?.id?.code);
  const label = `${json?.name ?? 'an unnamed coordinate system'}${authority ? ` (${authority}:${json?.id?.code})` : ''}`;
  if (authority === 'OGC' && String(json?.id?.code).toUpperCase() === 'CRS84') return { code: null, label };
  if (authority === 'EPSG' && Number.isInteger(code)) return { code, label };
  return { code: -1, label };
}

function geometryColumn(metadata: FileMetaData): GeoColumn {
  const geo = metadata.key_value_metadata?.find(({ key }) => key === 'geo')?.value;
  if (geo) {
    let parsed: { primary_column?: string; columns?: Record<string, { encoding?: string; crs?: unknown }> };
    try {
      parsed = JSON.parse(geo);
    } catch {
      throw new Error('The file\'s "geo" metadata is not valid JSON.');
    }
    const name = parsed.primary_column ?? Object.keys(parsed.columns ?? {})[0];
    const column = name !== undefined ? parsed.columns?.[name] : undefined;
    if (!name || !column) throw new Error('The file\'s "geo" metadata names no geometry column.');
    if (String(column.encoding).toUpperCase() !== 'WKB') {
      throw new Error(`The geometry column "${name}" is encoded as ${column.encoding}; only WKB can be read in the page.`);
    }
    return { name, ...systemOf(column.crs) };
  }
  const names = metadata.schema.slice(1).map((s) => s.name);
  const name = ['geometry', 'geom', 'wkb_geometry'].find((n) => names.includes(n));
  if (!name) throw new Error('The Parquet file has no geometry column (no "geo" metadata and no geometry, geom or wkb_geometry column).');
  return { name, code: null, label: 'OGC:CRS84' };
}

/** A property value as JSON can hold it. */
function plain(value: unknown): unknown {
  if (typeof value === 'bigint') return exactInteger(value);
  if (value instanceof Uint8Array) return undefined;
  if (value instanceof Date) return value.toISOString();
  if (Array.isArray(value)) return value.map(plain);
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, plain(v)]));
  }
  return value;
}

function metadataOf(bytes: Uint8Array): FileMetaData {
  try {
    return parquetMetadata(arrayBufferOf(bytes), { geoparquet: false });
  } catch (error) {
    throw new Error(`The file is not a readable Parquet file (${error instanceof Error ? error.message : String(error)}).`);
  }
}

export function countParquet(bytes: Uint8Array): number {
  return Number(metadataOf(bytes).num_rows);
}

export async function readParquet(bytes: Uint8Array): Promise<FeatureCollection> {
  const file = arrayBufferOf(bytes);
  const metadata = metadataOf(bytes);
  const column = geometryColumn(metadata);
  // Raw bytes for binary columns (the geometry among them); text columns stay text.
  const rows = await parquetReadObjects({ file, metadata, geoparquet: false, utf8: false });
  const features: Feature[] = rows.map((row) => {
    const value = row[column.name];
    let shape: Geometry | null = null;
    if (value instanceof Uint8Array) shape = readWkb(value);
    else if (value && typeof value === 'object' && 'type' in value) shape = value as Geometry;
    const properties: Record<string, unknown> = {};
    for (const [name, v] of Object.entries(row)) {
      if (name === column.name) continue;
      const converted = plain(v);
      if (converted !== undefined) properties[name] = converted;
    }
    return { type: 'Feature', properties, geometry: shape as Geometry };
  });
  return toWgs84({ type: 'FeatureCollection', features }, column.code, column.label);
}
