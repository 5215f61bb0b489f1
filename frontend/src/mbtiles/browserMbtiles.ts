// MBTiles files opened in the page, outside the shell: read whole into the
// in-page SQLite and named by a page key that tile addresses carry instead of
// a path. A file stays open while a layer refers to its key.

import type { Database } from 'sql.js';
import type { UserLayer } from '../layers/model';
import { loadSqlJs } from '../sqlite/sqlJs';
import type { MbtilesMetadata } from '../native/mbtiles';
import { parseMbtilesTileUrl } from './tileAddress';
import { inflateIfCompressed } from './tileBytes';

/** Outside the shell a larger file is refused before it is read. */
export const BROWSER_MBTILES_MAX_BYTES = 1_073_741_824;


const pagePrefix = `browser-mbtiles-${Array.from(crypto.getRandomValues(new Uint8Array(6)), (b) =>
  b.toString(16).padStart(2, '0'),
).join('')}-`;
let opened = 0;
const files = new Map<string, { db: Database; scheme: string }>();


export function isBrowserMbtilesKey(path: string): boolean {
  return path.startsWith('browser-mbtiles-');
}

/** The local MBTiles file a layer is drawn from (its source path, or the path in its tile address); null for none. */
export function mbtilesFileOf(layer: Pick<UserLayer, 'display' | 'sourcePath'>): string | null {
  if (layer.display?.kind !== 'mbtiles') return null;
  if (layer.sourcePath) return layer.sourcePath;
  try {
    const [tiles] = layer.display.source.tiles;
    const { path } = parseMbtilesTileUrl(tiles.replace('{z}', '0').replace('{x}', '0').replace('{y}', '0'));
    return isBrowserMbtilesKey(path) ? null : path;
  } catch {
    return null;
  }
}

/** Whether a layer's tiles come from an MBTiles file that this page holds open. */
export function isOpenBrowserMbtiles(layer: Pick<UserLayer, 'display'>): boolean {
  if (layer.display?.kind !== 'mbtiles') return false;
  return layer.display.source.tiles.some((template) => {
    try {
      return files.has(parseMbtilesTileUrl(template.replace('{z}', '0').replace('{x}', '0').replace('{y}', '0')).path);
    } catch {
      return false;
    }
  });
}

function numbers(text: string | undefined): number[] {
  if (text === undefined) return [];
  return text
    .split(',')
    .map((piece) => Number.parseFloat(piece.trim()))
    .filter((n) => Number.isFinite(n));
}

function layerIds(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((layer) => (layer && typeof layer.id === 'string' ? [layer.id] : []));
}

function sniffFormat(bytes: Uint8Array | undefined): string {
  if (!bytes) return 'pbf';
  if (bytes[0] === 137 && bytes[1] === 80) return 'png';
  if (bytes[0] === 255 && bytes[1] === 216) return 'jpg';
  if (String.fromCharCode(...bytes.slice(0, 4)) === 'RIFF') return 'webp';
  return 'pbf';
}

function describe(db: Database, fileName: string): MbtilesMetadata {
  const metadata = new Map<string, string>();
  try {
    for (const [name, value] of db.exec('SELECT name, value FROM metadata')[0]?.values ?? []) {
      metadata.set(String(name).toLowerCase(), String(value));
    }
  } catch {
    // A tile set without a metadata table is described from its tiles alone.
  }
  const stored = metadata.get('format')?.trim().toLowerCase();
  const firstTile = db.exec('SELECT tile_data FROM tiles LIMIT 1')[0]?.values[0]?.[0] as Uint8Array | undefined;
  const format = stored || sniffFormat(firstTile);
  let sourceLayers: string[] = [];
  try {
    const json = JSON.parse(metadata.get('json') ?? 'null');
    sourceLayers = layerIds(json?.vector_layers ?? json?.layers);
  } catch {
    // fall through to the vector_layers entry
  }
  if (!sourceLayers.length) {
    try {
      sourceLayers = layerIds(JSON.parse(metadata.get('vector_layers') ?? 'null'));
    } catch {
      sourceLayers = [];
    }
  }
  const zoom = (key: string) => {
    const value = Number.parseInt(metadata.get(key) ?? '', 10);
    return Number.isInteger(value) ? value : null;
  };
  const bounds = numbers(metadata.get('bounds'));
  const center = numbers(metadata.get('center'));
  const name = metadata.get('name') || fileName.replace(/\.[^.]*$/, '') || 'MBTiles Layer';
  return {
    name,
    format,
    tileType: ['pbf', 'mvt', 'protobuf'].includes(format) ? 'vector' : 'raster',
    sourceLayers,
    minZoom: zoom('minzoom'),
    maxZoom: zoom('maxzoom'),
    bounds: bounds.length === 4 ? (bounds as [number, number, number, number]) : null,
    center: center.length >= 2 ? [center[0], center[1], center[2] ?? 0] : null,
    scheme: metadata.get('scheme')?.trim().toLowerCase() || 'tms',
  };
}

function checkSchema(db: Database): void {
  let columns: string[];
  try {
    const kind = db.exec("SELECT type FROM sqlite_master WHERE name = 'tiles' AND type IN ('table', 'view')");
    if (!kind.length) {
      throw new Error(
        'Unsupported MBTiles schema: a "tiles" table or view with zoom_level, tile_column, tile_row and tile_data is required.',
      );
    }
    columns = (db.exec('PRAGMA table_info(tiles)')[0]?.values ?? []).map((row) => String(row[1]));
  } catch (error) {
    if (error instanceof Error && error.message.startsWith('Unsupported MBTiles schema')) throw error;
    throw new Error('The selected file is not a valid MBTiles (SQLite) database.');
  }
  if (!['zoom_level', 'tile_column', 'tile_row', 'tile_data'].every((c) => columns.includes(c))) {
    throw new Error('The "tiles" object must contain zoom_level, tile_column, tile_row and tile_data.');
  }
}

/** Opens a picked MBTiles file in the page; answers its page key and its description. */
export async function openBrowserMbtiles(file: File): Promise<{ key: string; metadata: MbtilesMetadata }> {
  if (file.size > BROWSER_MBTILES_MAX_BYTES) {
    throw new Error(
      `This MBTiles file is ${Math.ceil(file.size / 1048576)} MB, which is more than the 1024 MB the browser can open. Use Quillmor Desktop for larger files.`,
    );
  }
  const SQL = await loadSqlJs();
  const db = new SQL.Database(new Uint8Array(await file.arrayBuffer()));
  try {
    checkSchema(db);
    const metadata = describe(db, file.name);
    opened += 1;
    const key = `${pagePrefix}${opened}/${file.name}`;
    files.set(key, { db, scheme: metadata.scheme });
    return { key, metadata };
  } catch (error) {
    db.close();
    throw error;
  }
}

/** One tile of a file opened in the page; empty when there is none. */
export async function readBrowserMbtilesTile(key: string, z: number, x: number, y: number): Promise<Uint8Array> {
  const file = files.get(key);
  if (!file) throw new Error('This MBTiles file is no longer loaded. Add it again to view its tiles.');
  const row = file.scheme === 'xyz' ? y : 2 ** z - 1 - y;
  if (row < 0) return new Uint8Array();
  const statement = file.db.prepare(
    'SELECT tile_data FROM tiles WHERE zoom_level = ? AND tile_column = ? AND tile_row = ?',
  );
  try {
    statement.bind([z, x, row]);
    if (!statement.step()) return new Uint8Array();
    const data = statement.get()[0];
    return data instanceof Uint8Array ? inflateIfCompressed(data) : new Uint8Array();
  } finally {
    statement.free();
  }
}

const referenced = new Set<string>();

/**
 * Given the keys the layers name now: closes every file opened in the page
 * whose key was named before and is named no more.
 */
export function closeUnusedBrowserMbtiles(inUse: Set<string>): void {
  for (const key of inUse) if (files.has(key)) referenced.add(key);
  for (const [key, file] of files) {
    if (referenced.has(key) && !inUse.has(key)) {
      file.db.close();
      files.delete(key);
      referenced.delete(key);
    }
  }
}

/** Closes the files opened in the page that none of `layers` draws any more. */
export function closeBrowserMbtilesNotIn(layers: UserLayer[]): void {
  const keys = new Set<string>();
  for (const layer of layers) {
    if (layer.display?.kind !== 'mbtiles') continue;
    for (const template of layer.display.source.tiles) {
      const { path } = parseMbtilesTileUrl(template.replace('{z}', '0').replace('{x}', '0').replace('{y}', '0'));
      if (isBrowserMbtilesKey(path)) keys.add(path);
    }
  }
  closeUnusedBrowserMbtiles(keys);
}
