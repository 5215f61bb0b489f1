// The page's own converter for the vector formats its text readers do not
// cover: GeoPackage, FlatGeobuf, (Geo)Parquet, GML, DXF and MapInfo tables,
// each read by a bundled library or reader of our own into a GeoJSON
// collection in WGS 84. The format readers are
// loaded on first use, so start-up does not carry them; nothing is fetched.

import type { FeatureCollection } from 'geojson';
import { errorMessage } from '../log';
import { LARGE_DATASET_FEATURES, VectorLoadCancelledError, type NativeVectorOptions } from '../native/localFiles';

export interface InPageVectorFile {
  name: string;
  /** Lower-case extension; "geoparquet" for a name ending in ".geoparquet". */
  extension: string;
  bytes(): Promise<Uint8Array>;
  /** A file that belongs with this one, by extension (a MapInfo table's .map, .id, .dat); null when there is none. */
  companion?(extension: string): Promise<Uint8Array | null>;
}

export interface InPageVectorOptions extends NativeVectorOptions {
  /** The native engine already counted the features and asked; do not ask again. */
  counted?: boolean;
}

type Companion = NonNullable<InPageVectorFile['companion']>;

interface FormatReader {
  /** The number of features, when the format says it without reading them all. */
  count?(bytes: Uint8Array, layer: string | undefined, companion: Companion): Promise<number> | number;
  read(bytes: Uint8Array, layer: string | undefined, companion: Companion): Promise<FeatureCollection> | FeatureCollection;
}

const text = (bytes: Uint8Array) => new TextDecoder().decode(bytes);

const readers: Record<string, () => Promise<FormatReader>> = {
  gpkg: () => import('./formats/geopackage').then((m) => ({ count: m.countGeoPackage, read: m.readGeoPackage })),
  fgb: () => import('./formats/flatgeobuf').then((m) => ({ count: m.countFlatGeobuf, read: m.readFlatGeobuf })),
  parquet: () => import('./formats/parquet').then((m) => ({ count: m.countParquet, read: m.readParquet })),
  gml: () =>
    import('./formats/gmlFile').then((m) => ({
      read: async (bytes, _layer, companion) => {
        const xsd = await companion('xsd');
        return m.readGmlFile(text(bytes), xsd && text(xsd));
      },
    })),
  dxf: () => import('./formats/dxf').then((m) => ({ read: (bytes) => m.readDxf(text(bytes)) })),
  tab: () =>
    import('./formats/mapinfoTab').then((m) => ({
      count: (bytes, _layer, companion) => m.countMapInfoTab(bytes, companion),
      read: (bytes, _layer, companion) => m.readMapInfoTab(bytes, companion),
    })),
};
readers.flatgeobuf = readers.fgb;
readers.geoparquet = readers.parquet;

function failure(reason: string): Error {
  return new Error(`Could not convert this vector file with DuckDB-WASM. ${reason}`);
}

/**
 * Converts a vector file in the page. The caller's large-dataset question is
 * asked before the features are read, unless the native engine already asked.
 * A "no" raises `VectorLoadCancelledError`; every other failure names the cause.
 */
export async function loadDuckDbVectorFile(
  file: InPageVectorFile,
  options: InPageVectorOptions = {},
): Promise<FeatureCollection> {
  const reader = readers[file.extension];
  if (!reader) throw failure(`This build has no in-page reader for .${file.extension || file.name} files.`);
  try {
    const [format, bytes] = await Promise.all([reader(), file.bytes()]);
    const layer = options.layer?.trim() || undefined;
    const companion: Companion = file.companion ?? (async () => null);
    if (options.largeDatasetQuestion && !options.counted && format.count) {
      const featureCount = await format.count(bytes, layer, companion);
      if (
        featureCount >= LARGE_DATASET_FEATURES &&
        !(await options.largeDatasetQuestion({ name: file.name, featureCount }))
      ) {
        throw new VectorLoadCancelledError();
      }
    }
    return await format.read(bytes, layer, companion);
  } catch (error) {
    if (error instanceof VectorLoadCancelledError) throw error;
    throw failure(errorMessage(error));
  }
}
