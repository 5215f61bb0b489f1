// What tells whether a layer's source file is still what the page read or
// last saved: the size and modification time of the file, of the write-ahead
// log beside a database file (another program's writes to a GeoPackage in
// that mode reach the log first) and of a Shapefile's attribute table (which
// a program that edits only values rewrites alone). The stamp is taken before
// the file is read, so a change during the read makes the stamps differ.
// A save sends the stamp of what the layer read; the writer refuses when the
// file's own differs, and answers the stamp of what it wrote.

import type { FeatureCollection } from 'geojson';
import { invoke } from '../native/bridge';
import { fileNameOf, isMissingFileError } from '../native/localFiles';

/** Each file's [size, modification time in ms] by its name in the folder; null for a file that is not there. */
export type SourceStamp = Record<string, [number, number] | null>;

const stamps = new WeakMap<FeatureCollection, SourceStamp>();

const DATABASE = /\.(gpkg|sqlite)$/i;

async function fileStamp(path: string): Promise<[number, number] | null> {
  try {
    const info = await invoke<{ size?: unknown; mtime?: unknown }>('plugin:fs|stat', { path });
    if (typeof info?.size !== 'number' || typeof info.mtime !== 'number') throw new Error('The file has no size or time.');
    return [info.size, info.mtime];
  } catch (error) {
    if (isMissingFileError(error)) return null;
    throw error;
  }
}

/** The stamp of the file at `path` as it is now; null when it cannot be taken (the save then checks nothing). */
export async function stampOfFile(path: string): Promise<SourceStamp | null> {
  const name = fileNameOf(path);
  try {
    const stamp: SourceStamp = { [name]: await fileStamp(path) };
    if (!stamp[name]) return null;
    if (DATABASE.test(name)) stamp[`${name}-wal`] = await fileStamp(`${path}-wal`);
    const shapefile = /\.shp$/i.exec(path);
    if (shapefile) {
      const dbf = shapefile[0] === shapefile[0].toUpperCase() ? '.DBF' : '.dbf';
      const base = path.slice(0, shapefile.index);
      stamp[`${fileNameOf(base)}${dbf}`] = await fileStamp(base + dbf);
    }
    return stamp;
  } catch {
    return null;
  }
}

/** Records that `data` is what the file read as (or was saved as) when it had `stamp`. */
export function keepStamp(data: FeatureCollection, stamp: SourceStamp | null | undefined): void {
  if (stamp) stamps.set(data, stamp);
}

/** The stamp of the file when `data` was read from it or saved to it; undefined when not known. */
export function stampOf(data: FeatureCollection | undefined): SourceStamp | undefined {
  return data ? stamps.get(data) : undefined;
}

/**
 * An empty write-ahead log holds nothing, as no log does: SQLite makes an
 * empty one when another program opens the database, and that program's
 * commits make the log hold something, or, once they reach the database,
 * change the database's own stamp. The processing server's check counts
 * them the same.
 */
function sameFile(name: string, a: SourceStamp[string], b: SourceStamp[string]): boolean {
  if (name.endsWith('-wal') && (a?.[0] ?? 0) === 0 && (b?.[0] ?? 0) === 0) return true;
  return JSON.stringify(a) === JSON.stringify(b);
}

/** Whether two stamps name the same files with the same sizes and times. */
export function sameStamp(a: SourceStamp | undefined, b: SourceStamp | undefined): boolean {
  if (!a || !b) return false;
  const names = Object.keys(a);
  return names.length === Object.keys(b).length && names.every((name) => name in b && sameFile(name, a[name], b[name]));
}
