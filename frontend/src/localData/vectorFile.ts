// Loading a vector file into a layer: by path in the shell (drops, the open
// dialog, reloads), or from files the browser handed over (file inputs). The
// page's own readers come first by extension, then the native engine, then
// shapefiles through their companions.

import type { FeatureCollection } from 'geojson';
import type { LayerExtras } from '../layers/model';
import { errorMessage } from '../log';
import { invoke, isNativeShell } from '../native/bridge';
import {
  extensionOf,
  isMissingFileError,
  nativeVectorAttempt,
  readLocalBytes,
  readLocalText,
  readShapefileSiblings,
  VectorLoadCancelledError,
  type NativeVectorOptions,
} from '../native/localFiles';
import { notifyLayersNotAdded } from '../notifications/store';
import { loadDuckDbVectorFile } from './inPageDatabase';
import type { RequestLimiter } from '../async/requestLimiter';
import { companionsOf, withCompanions, type Companions } from './sourceCompanions';
import { keepStamp, stampOfFile } from './sourceStamp';
import {
  parseGeoJson,
  readDelimited,
  readGpx,
  readKml,
  readKmz,
  readPolyline,
  readShapefile,
  readZippedShapefile,
} from './vectorReaders';

/** GeoJSON, JSON and KML files this large skip the in-memory text readers. */
export const LARGE_FILE_BYTES = 104_857_600;

export const VECTOR_EXTENSIONS = [
  'geojson', 'json', 'gpkg', 'geoparquet', 'parquet', 'fgb', 'flatgeobuf', 'csv', 'tsv',
  'kml', 'kmz', 'gml', 'gpx', 'dxf', 'tab', 'shp', 'zip',
] as const;

/** The open dialog's filter for vector files. */
export const VECTOR_DATA_FILTER = { name: 'Vector data', extensions: [...VECTOR_EXTENSIONS] };

/** A MapInfo table's companions, beside its .tab file. */
export const TAB_COMPANIONS = ['map', 'id', 'dat'] as const;

/** A GML file's application schema, beside it. */
export const GML_COMPANIONS = ['xsd'] as const;

/** A delimited table's column types, beside it. */
export const CSV_COMPANIONS = ['csvt'] as const;

/** The files that go with a main file of the same name, by the main file's extension. */
const COMPANIONS_OF: Record<string, readonly string[]> = {
  tab: TAB_COMPANIONS,
  gml: GML_COMPANIONS,
  csv: CSV_COMPANIONS,
  tsv: CSV_COMPANIONS,
};

export const SHAPEFILE_SIDECARS = [
  'shx', 'dbf', 'prj', 'cpg', 'sbn', 'sbx', 'qix', 'qpj', 'cst', 'aih', 'ain', 'atx', 'ixs', 'mxs', 'fbn', 'fbx',
] as const;

/** Picked paths the vector loader takes: no projects, shapefile side files, their .shp.xml or rasters. */
export function loadablePaths(paths: string[]): string[] {
  return paths.filter((path) => {
    const lower = path.toLowerCase();
    const extension = extensionOf(lower);
    return !(
      lower.endsWith('.quillmor') ||
      lower.endsWith('.quillmor.json') ||
      lower.endsWith('.shp.xml') ||
      ['tif', 'tiff'].includes(extension) ||
      (SHAPEFILE_SIDECARS as readonly string[]).includes(extension)
    );
  });
}

export class FileTooLargeError extends Error {
  constructor(readonly size: number) {
    super(`The file is ${size} bytes, over the limit.`);
    this.name = 'FileTooLargeError';
  }
}

export function fileNameOf(path: string): string {
  return path.split(/[\\/]/).pop() ?? path;
}

/** The layer name for a file: its name without its last extension. */
export function layerNameOf(fileName: string): string {
  const dot = fileName.lastIndexOf('.');
  return dot > 0 ? fileName.slice(0, dot) : fileName;
}

interface FileSource {
  name: string;
  extension: string;
  text(): Promise<string>;
  bytes(): Promise<Uint8Array>;
  /** A file beside this one, by extension, where it can be had; null otherwise. */
  companion(extension: string): Promise<Uint8Array | null>;
}

/** The in-page readers. Null: none of them applies or the one that does gave up; go on. */
async function readInPage(file: FileSource): Promise<FeatureCollection | null> {
  switch (file.extension) {
    case 'geojson':
    case 'json':
      let text: string;
      try {
        text = await file.text();
      } catch {
        // Read again as bytes below, which reports why the file cannot be read.
        return null;
      }
      try {
        return parseGeoJson(text);
      } catch (error) {
        // A .json file that is not GeoJSON goes on to the other readers; anything else wrong is said.
        if (file.extension === 'json' && error instanceof Error && /not valid JSON|holds no GeoJSON/.test(error.message)) return null;
        throw error;
      }
    case 'zip':
      return readZippedShapefile(await file.bytes());
    case 'kmz':
      return readKmz(await file.bytes());
    case 'kml':
      return readKml(await file.text());
    case 'gpx':
      return readGpx(await file.text());
    case 'polyline':
      return readPolyline(await file.text());
    case 'csv':
    case 'tsv': {
      const csvt = await file.companion('csvt');
      return readDelimited(await file.text(), file.extension === 'tsv' ? '\t' : '', csvt && new TextDecoder().decode(csvt));
    }
    default:
      return null;
  }
}

function databaseFailure(reason: string): Error {
  return new Error(`Could not convert this vector file with DuckDB-WASM. ${reason}`);
}

async function statSize(path: string): Promise<number | null> {
  try {
    const info = await invoke<{ size?: number }>('plugin:fs|stat', { path });
    return typeof info?.size === 'number' ? info.size : null;
  } catch {
    console.debug(`[Quillmor] Could not stat "${path}" for the large-file guard.`);
    return null;
  }
}

/**
 * The file beside `path` with the same stem and `extension` (in upper case
 * when the path's own extension is); null when there is none.
 */
export async function companionBeside(path: string, extension: string): Promise<Uint8Array | null> {
  const dot = path.lastIndexOf('.');
  const own = path.slice(dot + 1);
  const sibling = path.slice(0, dot + 1) + (own === own.toUpperCase() ? extension.toUpperCase() : extension);
  try {
    return await readLocalBytes(sibling);
  } catch (error) {
    if (isMissingFileError(error)) return null;
    throw error;
  }
}

/**
 * A companion that only adds to the reading (a GML schema, a CSV's column
 * types). In the shell it is read as a shapefile's sidecars are, beside the
 * file, so a file picked alone or named by a project is read with the same
 * companion as when it was added; where it cannot be read it is left out.
 */
async function optionalCompanion(path: string, extension: string): Promise<Uint8Array | null> {
  try {
    if (isNativeShell()) return (await readShapefileSiblings(path)).find((c) => c.extension === extension)?.data ?? null;
    return await companionBeside(path, extension);
  } catch (error) {
    console.debug(`[Quillmor] The .${extension} beside "${fileNameOf(path)}" was not read: ${errorMessage(error)}`);
    return null;
  }
}

/** Files at least this large wait for one another where several files are read side by side. */
const SIDE_BY_SIDE_BYTES = 16 * 1048576;

export interface PathReadOptions extends NativeVectorOptions {
  /** Shared by files read side by side: a large file is read only once the large one before it is done. */
  largeReads?: RequestLimiter;
}

/** A vector file named by path, in the shell. */
export async function loadVectorFromPath(path: string, options: PathReadOptions = {}): Promise<FeatureCollection> {
  // Taken before the read: a change during it makes a later save refuse rather than write over it.
  const stamp = await stampOfFile(path);
  const size = await statSize(path);
  const { largeReads, ...rest } = options;
  const data =
    largeReads && size !== null && size >= SIDE_BY_SIDE_BYTES
      ? await largeReads.run(() => readVectorAtSize(path, size, rest))
      : await readVectorAtSize(path, size, rest);
  keepStamp(data, stamp);
  return data;
}

async function readVectorAtSize(path: string, size: number | null, options: NativeVectorOptions): Promise<FeatureCollection> {
  const name = fileNameOf(path);
  const extension = extensionOf(name);
  if (size !== null && size >= LARGE_FILE_BYTES && ['geojson', 'json', 'kml'].includes(extension)) {
    // The database readers of this build read neither GeoJSON nor KML: the text reader takes it.
    console.info(`[Quillmor] "${name}" is ${Math.round(size / 1048576)} MB; reading it with the text reader.`);
  }
  const inPage = await readInPage({
    name,
    extension,
    text: () => readLocalText(path),
    bytes: () => readLocalBytes(path),
    companion: (other) => optionalCompanion(path, other),
  });
  if (inPage) return inPage;

  const native = await nativeVectorAttempt(path, options);
  if (native.data) return native.data;

  if (extension !== 'shp') {
    // The bytes come first: a file that cannot be read reports why.
    let bytes: Uint8Array;
    try {
      bytes = await readLocalBytes(path);
    } catch (error) {
      throw databaseFailure(errorMessage(error));
    }
    return loadDuckDbVectorFile(
      {
        name,
        extension,
        bytes: async () => bytes,
        companion: (other) => (extension === 'gml' ? optionalCompanion : companionBeside)(path, other),
      },
      { ...options, counted: native.counted },
    );
  }
  try {
    // The bytes come first: a file that cannot be read reports why.
    const bytes = await readLocalBytes(path);
    const companions = isNativeShell() ? await readShapefileSiblings(path) : [];
    const sidecars = new Map(companions.map((c) => [c.extension, c.data]));
    return await readShapefile(bytes, sidecars);
  } catch (error) {
    throw databaseFailure(errorMessage(error));
  }
}

/** A layer read from a file: one per feature table of a GeoPackage (`table`), one for any other file. */
export interface LoadedLayer {
  name: string;
  table?: string;
  /** The companions the file was read with, where they could be listed. */
  companions?: Companions;
  data?: FeatureCollection;
  error?: unknown;
}

/** The tables of a GeoPackage, in order; `features` is false for a table of attributes only, which makes no layer. */
type GeoPackageTables = { table: string; features: boolean }[];

/** The tables of a GeoPackage's bytes; none when they cannot be listed (the read then says why). */
async function geoPackageTablesIn(bytes: Uint8Array): Promise<GeoPackageTables> {
  try {
    return await (await import('./formats/geopackage')).geoPackageContents(bytes);
  } catch {
    return [];
  }
}

/** Whether a GeoPackage is read table by table: it has several tables (of features, or of attributes only). */
const byTable = (tables: GeoPackageTables) => tables.length > 1;

/**
 * Each feature table of a GeoPackage on its own: a table that cannot be read
 * costs that table only; a table of attributes only is named in the report
 * as not added.
 */
async function tableLayers(
  tables: GeoPackageTables,
  read: (table: string) => Promise<FeatureCollection>,
): Promise<LoadedLayer[]> {
  const layers: LoadedLayer[] = [];
  for (const { table, features } of tables) {
    if (!features) {
      layers.push({ name: table, table, error: new Error(`The table "${table}" has no geometry, so it was not added as a layer.`) });
      continue;
    }
    try {
      layers.push({ name: table, table, data: await read(table) });
    } catch (error) {
      if (error instanceof VectorLoadCancelledError) continue;
      layers.push({ name: table, table, error: new Error(`The table "${table}" could not be read. ${errorMessage(error)}`) });
    }
  }
  return layers;
}

/**
 * Says, once per file, which of the layers read from it could not be added
 * and why (`fileName` is the file's name or path); `how` names how the files
 * came ("selected", "dropped").
 */
export function reportLayersNotAdded(loaded: readonly { fileName: string; data?: unknown; error?: unknown }[], how: string): void {
  const byFile = new Map<string, { reasons: string[]; added: number }>();
  for (const layer of loaded) {
    const file = byFile.get(layer.fileName) ?? { reasons: [], added: 0 };
    if (layer.data) file.added += 1;
    else file.reasons.push(errorMessage(layer.error));
    byFile.set(layer.fileName, file);
  }
  for (const [fileName, { reasons, added }] of byFile) {
    if (!reasons.length) continue;
    console.warn(`Could not read the ${how} file "${fileName}".`);
    notifyLayersNotAdded(fileName, reasons, added);
  }
}

/**
 * What a layer read from `path` keeps about its source: the path, the
 * GeoPackage table it holds, and the companions it was read with.
 */
export function vectorLayerExtras(path: string, { table, companions }: Pick<LoadedLayer, 'table' | 'companions'> = {}): LayerExtras {
  const layerMetadata = table ? { sourceLayer: table } : {};
  const metadata = companions ? withCompanions(layerMetadata, companions) : layerMetadata;
  return { sourcePath: path, ...(Object.keys(metadata).length ? { metadata } : {}) };
}

/**
 * A vector file named by path, as layers: a GeoPackage of several feature
 * tables gives one layer per table; any other file one layer, or its error.
 */
export async function loadVectorLayersFromPath(path: string, options: NativeVectorOptions = {}): Promise<LoadedLayer[]> {
  const name = layerNameOf(fileNameOf(path));
  if (extensionOf(path) === 'gpkg' && !options.layer?.trim()) {
    const tables = await geoPackageTablesIn(await readLocalBytes(path).catch(() => new Uint8Array()));
    if (byTable(tables)) return tableLayers(tables, (table) => loadVectorFromPath(path, { ...options, layer: table }));
  }
  // Companions that cannot be listed are not kept: a reread then judges by the features alone.
  const [data, companions] = await Promise.all([loadVectorFromPath(path, options), companionsOf(path).catch(() => null)]);
  return [{ name, data, ...(companions ? { companions } : {}) }];
}

/**
 * Whether the file goes with another one rather than loading on its own: a
 * shapefile side file, or a MapInfo table's or GML file's companion when its
 * main file is among `names`.
 */
export function isSidecar(name: string, names: readonly (string | { name: string })[]): boolean {
  const extension = extensionOf(name);
  if ((SHAPEFILE_SIDECARS as readonly string[]).includes(extension)) return true;
  const mains = Object.keys(COMPANIONS_OF)
    .filter((main) => COMPANIONS_OF[main].includes(extension))
    .map((main) => `${layerNameOf(fileNameOf(name))}.${main}`.toLowerCase());
  return names.some((other) => mains.includes(fileNameOf(typeof other === 'string' ? other : other.name).toLowerCase()));
}

export interface LoadedFile {
  fileName: string;
  name: string;
  /** The GeoPackage feature table the layer holds, when the file has several. */
  table?: string;
  data?: FeatureCollection;
  error?: unknown;
}

/**
 * Vector files handed over by the browser, each read on its own (a failure
 * costs that file only); a shapefile takes its sidecars from the same selection.
 */
export async function loadVectorFromFiles(files: File[]): Promise<LoadedFile[]> {
  const byStem = new Map<string, Map<string, File>>();
  for (const file of files) {
    const stem = layerNameOf(file.name).toLowerCase();
    const group = byStem.get(stem) ?? new Map<string, File>();
    group.set(extensionOf(file.name), file);
    byStem.set(stem, group);
  }
  const loaded: LoadedFile[] = [];
  for (const file of files) {
    const extension = extensionOf(file.name);
    if (isSidecar(file.name, files)) continue;
    const group = byStem.get(layerNameOf(file.name).toLowerCase()) ?? new Map<string, File>();
    const read = async (): Promise<FeatureCollection> => {
      if (extension === 'shp') {
        const sidecars = new Map<string, Uint8Array>();
        for (const [ext, sidecar] of group) {
          if (ext !== 'shp') sidecars.set(ext, new Uint8Array(await sidecar.arrayBuffer()));
        }
        return readShapefile(new Uint8Array(await file.arrayBuffer()), sidecars);
      }
      const companion = async (other: string) => {
        const found = group.get(other);
        return found ? new Uint8Array(await found.arrayBuffer()) : null;
      };
      const inPage = await readInPage({
        name: file.name,
        extension,
        text: () => file.text(),
        bytes: async () => new Uint8Array(await file.arrayBuffer()),
        companion,
      });
      if (!inPage) {
        if (extension === 'csv' || extension === 'tsv') throw new Error('No longitude and latitude columns were found.');
        return loadDuckDbVectorFile({
          name: file.name,
          extension,
          bytes: async () => new Uint8Array(await file.arrayBuffer()),
          companion,
        });
      }
      return inPage;
    };
    if (extension === 'gpkg') {
      const bytes = new Uint8Array(await file.arrayBuffer());
      const tables = await geoPackageTablesIn(bytes);
      if (byTable(tables)) {
        const layers = await tableLayers(tables, (layer) =>
          loadDuckDbVectorFile({ name: file.name, extension, bytes: async () => bytes }, { layer }),
        );
        loaded.push(...layers.map((layer) => ({ fileName: file.name, ...layer })));
        continue;
      }
    }
    try {
      loaded.push({ fileName: file.name, name: layerNameOf(file.name), data: await read() });
    } catch (error) {
      loaded.push({ fileName: file.name, name: layerNameOf(file.name), error });
    }
  }
  return loaded;
}
