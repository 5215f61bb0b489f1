// The page's side of the native local-file commands: the shared local reads
// (the file-system plugin first, then read_local_file), saving
// a GeoJSON layer over its source file, shapefile companions and the native
// vector attempt.

import { invoke, isNativeShell } from './bridge';

/** Bytes from a command that answers a raw body or an array of byte values. */
export function bytesOf(answer: unknown): Uint8Array {
  if (answer instanceof Uint8Array) return answer;
  // Compared by tag, not by constructor: a buffer may come from another realm.
  if (Object.prototype.toString.call(answer) === '[object ArrayBuffer]') return new Uint8Array(answer as ArrayBuffer);
  if (ArrayBuffer.isView(answer)) return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
  if (Array.isArray(answer)) return Uint8Array.from(answer as number[]);
  if (answer === null || answer === undefined) return new Uint8Array();
  throw new Error('The answer holds no bytes.');
}

/** Reads a local file's bytes by path: through the file-system plugin, then, in the shell, read_local_file. */
export async function readLocalBytes(path: string): Promise<Uint8Array> {
  // A GeoPackage is read as SQLite sees it, its write-ahead log or left journal
  // included, which only read_local_file does.
  if (isNativeShell() && /\.gpkg$/i.test(path)) return bytesOf(await invoke('read_local_file', { path }));
  try {
    return bytesOf(await invoke('plugin:fs|read_file', { path }));
  } catch (error) {
    if (!isNativeShell()) throw error;
    console.debug(`[Quillmor] fs read of "${path}" failed; retrying via read_local_file.`);
    return bytesOf(await invoke('read_local_file', { path }));
  }
}

/** Reads a local file's text by path; text read through read_local_file must be valid UTF-8. */
export async function readLocalText(path: string): Promise<string> {
  try {
    const text = await invoke('plugin:fs|read_text_file', { path });
    if (typeof text === 'string') return text;
    return new TextDecoder('utf-8', { fatal: true }).decode(bytesOf(text));
  } catch (error) {
    if (!isNativeShell()) throw error;
    console.debug(`[Quillmor] fs read of "${path}" failed; retrying via read_local_file.`);
    return new TextDecoder('utf-8', { fatal: true }).decode(bytesOf(await invoke('read_local_file', { path })));
  }
}

// The ways a read failure says the file is not there ("os error 2" is the
// native side's text for a missing file).
const MISSING_FILE = /no such file|os error 2|\benoent\b|cannot find the file|file not found|does not exist/i;

/** Whether a read failed because the file is not there. */
export function isMissingFileError(error: unknown): boolean {
  return MISSING_FILE.test(String(error instanceof Error ? error.message : error));
}

export function writeLocalGeojsonFile(path: string, contents: string): Promise<unknown> {
  return invoke('write_local_geojson_file', { path, contents });
}

/** A shapefile's sidecar file as the page keeps it. */
export interface ShapefileCompanion {
  name: string;
  extension: string;
  data: Uint8Array;
}

export function extensionOf(name: string): string {
  const lower = name.toLowerCase();
  if (lower.endsWith('.geoparquet')) return 'geoparquet';
  const dot = lower.lastIndexOf('.');
  return dot < 0 ? '' : lower.slice(dot + 1);
}

/**
 * The sidecar files of a shapefile. They arrive as one raw body: a line of
 * JSON naming each file and its size ([{name, size}]), then the files' bytes
 * one after another; an array of {name, data} with byte values is taken too.
 */
export async function readShapefileSiblings(path: string): Promise<ShapefileCompanion[]> {
  const answer = await invoke<unknown>('read_shapefile_siblings', { path });
  const companion = (name: string, data: Uint8Array) => ({ name, extension: extensionOf(name), data });
  if (Array.isArray(answer))
    return (answer as { name: string; data: number[] }[]).map(({ name, data }) => companion(name, Uint8Array.from(data)));
  const body = bytesOf(answer);
  const lineEnd = body.indexOf(0x0a);
  const files = lineEnd < 0 ? null : (JSON.parse(new TextDecoder().decode(body.subarray(0, lineEnd))) as unknown);
  if (!Array.isArray(files)) throw new Error('The shapefile companions arrived in an unknown form.');
  let at = lineEnd + 1;
  const companions = (files as { name: string; size: number }[]).map(({ name, size }) => {
    const data = body.subarray(at, at + size);
    at += size;
    return companion(name, data);
  });
  if (at !== body.length) throw new Error('The shapefile companions arrived incomplete.');
  return companions;
}

export class VectorLoadCancelledError extends Error {
  constructor(message = 'Vector load cancelled by the user.') {
    super(message);
    this.name = 'VectorLoadCancelledError';
  }
}

export const LARGE_DATASET_FEATURES = 100_000;

/** Asked before converting a large dataset; answers whether to go on. */
export type LargeDatasetQuestion = (info: { name: string; featureCount: number }) => Promise<boolean> | boolean;

/** The workspace's question: the user confirms converting a large dataset. */
export const askLargeDataset: LargeDatasetQuestion = ({ name, featureCount }) =>
  window.confirm(
    `${name} has about ${featureCount} features. Loading it converts every feature to GeoJSON in memory and may slow down or freeze the app. Continue?`,
  );

/** An absolute local path: from the root, or from a drive letter ("C:/" or "C:\\"). */
export function isAbsoluteLocalPath(path: string): boolean {
  return path.startsWith('/') || /^[A-Za-z]:[\\/]/.test(path);
}

export interface NativeVectorOptions {
  layer?: string;
  overrideSourceCrs?: string;
  largeDatasetQuestion?: LargeDatasetQuestion;
}

export interface NativeVectorResult {
  data: GeoJSON.FeatureCollection | null;
  counted: boolean;
}

/** The last component of a path, with either separator. */
export function fileNameOf(path: string): string {
  return path.split(/[\\/]/).pop() ?? path;
}

/**
 * The native engine's attempt at a vector file. Any failure other than the
 * user's "no" gives no data, and the page's own readers take over.
 */
export async function nativeVectorAttempt(path: string, options: NativeVectorOptions = {}): Promise<NativeVectorResult> {
  if (!isNativeShell()) return { data: null, counted: false };
  const args: Record<string, string> = { path };
  if (options.layer?.trim()) args.layer = options.layer.trim();
  let counted = false;
  try {
    if (options.largeDatasetQuestion) {
      const featureCount = await invoke<number>('count_native_vector_file_features', { ...args });
      counted = true;
      if (
        featureCount >= LARGE_DATASET_FEATURES &&
        !(await options.largeDatasetQuestion({ name: fileNameOf(path), featureCount }))
      ) {
        throw new VectorLoadCancelledError();
      }
    }
    if (options.overrideSourceCrs?.trim()) args.overrideSourceCrs = options.overrideSourceCrs.trim();
    const data = await invoke<{ type?: unknown; features?: unknown }>('load_native_vector_file', args);
    if (data?.type !== 'FeatureCollection' || !Array.isArray(data.features)) {
      throw new Error('The selected file did not produce a GeoJSON FeatureCollection.');
    }
    return { data: data as GeoJSON.FeatureCollection, counted };
  } catch (error) {
    if (error instanceof VectorLoadCancelledError) throw error;
    console.warn('[Quillmor] Native DuckDB vector load failed; falling back to DuckDB-WASM.');
    return { data: null, counted };
  }
}
