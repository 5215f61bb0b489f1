// GeoPackage feature tables read in the page's SQLite: the tables listed in
// gpkg_contents with their geometry column, each blob's GeoPackage header
// skipped to reach its well-known binary.
import type { Feature, FeatureCollection, Geometry } from 'geojson';
import type { Database, SqlValue } from 'sql.js';
import { loadSqlJs } from '../../sqlite/sqlJs';
import { exactInteger } from './integers';
import { toWgs84 } from './projection';
import { readWkb } from './wkb';

/** A name from the file as an SQL identifier, so it can never change the statement. */
function identifier(name: string): string {
  return `"${name.replace(/"/g, '""')}"`;
}

type Row = Record<string, SqlValue | bigint>;

/** The rows of a statement; with `exact`, integers come as bigints (sql.js reads them from their text). */
function rows(db: Database, sql: string, params: SqlValue[] = [], exact = false): Row[] {
  const statement = db.prepare(sql, params);
  const out: Row[] = [];
  const read = statement.getAsObject.bind(statement) as (params?: unknown, config?: { useBigInt: boolean }) => Row;
  try {
    while (statement.step()) out.push(read(undefined, { useBigInt: exact }));
  } finally {
    statement.free();
  }
  return out;
}

/** Envelope sizes by the header's envelope indicator. */
const ENVELOPE_BYTES = [0, 32, 48, 48, 64];

/** The geometry of a GeoPackage blob, or null for an empty one. */
export function readGeoPackageGeometry(blob: Uint8Array): Geometry | null {
  if (blob.length < 8 || blob[0] !== 0x47 || blob[1] !== 0x50) throw new Error('A geometry is not a GeoPackage geometry blob.');
  const flags = blob[3];
  const envelope = ENVELOPE_BYTES[(flags >> 1) & 7];
  if (envelope === undefined) throw new Error('A geometry blob has an unknown envelope.');
  if (flags & 0x10) return null;
  return readWkb(blob, 8 + envelope);
}

interface FeatureTable {
  table: string;
  column: string;
  srsId: number;
}

/** The EPSG code of a GeoPackage system, null for "undefined geographic", or an error naming it. */
function epsgOf(db: Database, srsId: number): { code: number | null; label: string } {
  const [srs] = rows(db, 'SELECT srs_name, organization, organization_coordsys_id FROM gpkg_spatial_ref_sys WHERE srs_id = ?', [srsId]);
  const name = typeof srs?.srs_name === 'string' && srs.srs_name ? srs.srs_name : `srs_id ${srsId}`;
  if (srsId === 0 && !srs) return { code: null, label: name };
  const organization = String(srs?.organization ?? '').toUpperCase();
  const id = Number(srs?.organization_coordsys_id);
  if (organization === 'EPSG' && Number.isInteger(id)) return { code: id, label: `${name} (EPSG:${id})` };
  if (srsId === 0) return { code: null, label: name };
  return { code: -1, label: `${name} (${organization ? `${organization}:${srs?.organization_coordsys_id}` : `srs_id ${srsId}`})` };
}

/**
 * Whether any of the columns holds an integer beyond 2^53, which a plain read
 * would round: only then are integers read as bigints, which costs a text
 * conversion for every integer of the table.
 */
function holdsLongIntegers(db: Database, table: string, columns: string[]): boolean {
  if (!columns.length) return false;
  const test = columns
    .map(identifier)
    .map((c) => `(typeof(${c}) = 'integer' AND (${c} > ${Number.MAX_SAFE_INTEGER} OR ${c} < -${Number.MAX_SAFE_INTEGER}))`)
    .join(' OR ');
  return rows(db, `SELECT 1 AS found FROM ${identifier(table)} WHERE ${test} LIMIT 1`).length > 0;
}

function readTable(db: Database, { table, column, srsId }: FeatureTable): FeatureCollection {
  const info = rows(db, `PRAGMA table_info(${identifier(table)})`);
  const keyColumn = info.find((c) => c.pk === 1 && String(c.type).toUpperCase() === 'INTEGER');
  const key = keyColumn ? String(keyColumn.name) : undefined;
  const exact = holdsLongIntegers(db, table, info.map((c) => String(c.name)).filter((name) => name !== column));
  const features: Feature[] = [];
  // Rows are read as arrays against one list of names: no object per row before the feature's own.
  const statement = db.prepare(`SELECT * FROM ${identifier(table)}`);
  try {
    const names = statement.getColumnNames();
    const geometryAt = names.indexOf(column);
    const keyAt = key === undefined ? -1 : names.indexOf(key);
    const read = statement.get.bind(statement) as (params?: unknown, config?: { useBigInt: boolean }) => (SqlValue | bigint)[];
    while (statement.step()) {
      const values = read(undefined, { useBigInt: exact });
      const properties: Record<string, unknown> = {};
      for (let i = 0; i < names.length; i++) {
        const value = values[i];
        // Other blobs have no GeoJSON form and are left out.
        if (i === geometryAt || i === keyAt || value instanceof Uint8Array) continue;
        properties[names[i]] = typeof value === 'bigint' ? exactInteger(value) : value;
      }
      const keyValue = keyAt < 0 ? null : values[keyAt];
      const id = typeof keyValue === 'bigint' ? exactInteger(keyValue) : typeof keyValue === 'number' ? keyValue : undefined;
      const blob = geometryAt < 0 ? null : values[geometryAt];
      features.push({
        type: 'Feature',
        ...(id !== undefined ? { id } : {}),
        properties,
        geometry: blob instanceof Uint8Array ? (readGeoPackageGeometry(blob) as Geometry) : (null as unknown as Geometry),
      });
    }
  } finally {
    statement.free();
  }
  const { code, label } = epsgOf(db, srsId);
  return toWgs84({ type: 'FeatureCollection', features }, code, label);
}

function featureTables(db: Database): FeatureTable[] {
  return rows(
    db,
    `SELECT c.table_name AS t, g.column_name AS g, g.srs_id AS s FROM gpkg_contents c
     JOIN gpkg_geometry_columns g ON g.table_name = c.table_name
     WHERE c.data_type = 'features' ORDER BY c.rowid`,
  ).map((r) => ({ table: String(r.t), column: String(r.g), srsId: Number(r.s) }));
}

function open<T>(bytes: Uint8Array, use: (db: Database) => T): Promise<T> {
  return loadSqlJs().then((SQL) => {
    const db = new SQL.Database(bytes);
    try {
      return use(db);
    } catch (error) {
      if (error instanceof Error && /no such table: gpkg_/.test(error.message)) {
        throw new Error('The file is not a GeoPackage (it has no gpkg_contents or gpkg_geometry_columns table).');
      }
      throw error;
    } finally {
      db.close();
    }
  });
}

function chosen(db: Database, layer: string | undefined): FeatureTable[] {
  const tables = featureTables(db);
  if (tables.length === 0) throw new Error('The GeoPackage has no feature tables.');
  if (!layer) return tables;
  const match = tables.filter((t) => t.table === layer);
  if (match.length === 0) throw new Error(`The GeoPackage has no feature table named "${layer}".`);
  return match;
}

/** How many features the GeoPackage holds (in the named table, or in all of them). */
export function countGeoPackage(bytes: Uint8Array, layer?: string): Promise<number> {
  return open(bytes, (db) =>
    chosen(db, layer).reduce((sum, t) => sum + Number(rows(db, `SELECT COUNT(*) AS n FROM ${identifier(t.table)}`)[0].n), 0),
  );
}

/** The feature tables and the tables of attributes only of a GeoPackage, in the order they were added. */
export function geoPackageContents(bytes: Uint8Array): Promise<{ table: string; features: boolean }[]> {
  return open(bytes, (db) => {
    const features = new Set(featureTables(db).map((t) => t.table));
    return rows(db, `SELECT table_name AS t, data_type AS d FROM gpkg_contents ORDER BY rowid`)
      .filter((r) => features.has(String(r.t)) || r.d === 'attributes')
      .map((r) => ({ table: String(r.t), features: features.has(String(r.t)) }));
  });
}

/** The named feature table, or every feature table in the order they were added, as one collection in WGS 84. */
export function readGeoPackage(bytes: Uint8Array, layer?: string): Promise<FeatureCollection> {
  return open(bytes, (db) => ({
    type: 'FeatureCollection',
    features: chosen(db, layer).flatMap((t) => readTable(db, t).features),
  }));
}
