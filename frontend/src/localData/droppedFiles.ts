// Files dropped onto the workspace: by path in the shell (after the shell
// granted them), or as File objects in a plain browser. Each goes to the
// reader of its kind; one that cannot be read is skipped with a warning, and
// the others still load.

import type { FeatureCollection } from 'geojson';
import { mbtilesLayer } from '../mbtiles/mbtilesLayer';
import { loadAllowedRaster } from './rasterFile';
import { NO_FEATURES, type LayerExtras } from '../layers/model';
import { geotiffDisplay } from './geotiffImage';
import { errorMessage } from '../log';
import { openBrowserMbtiles } from '../mbtiles/browserMbtiles';
import { invoke } from '../native/bridge';
import {
  extensionOf,
  readLocalText,
  VectorLoadCancelledError,
  type LargeDatasetQuestion,
} from '../native/localFiles';
import { readMbtilesMetadataByPath } from '../native/mbtiles';
import { allowRasterAssets } from '../native/rasters';
import { notifyFileReadFailed } from '../notifications/store';
import { LOCAL_PROJECT_FILE_CAP } from '../project/projectFile';
import {
  fileNameOf,
  FileTooLargeError,
  layerNameOf,
  loadVectorFromFiles,
  loadVectorLayersFromPath,
  reportLayersNotAdded,
  vectorLayerExtras,
  isSidecar,
  VECTOR_EXTENSIONS,
} from './vectorFile';

export type DroppedKind = 'project' | 'mbtiles' | 'raster' | 'vector' | 'other';

/** What a dropped file is, by its name. */
export function droppedKind(name: string): DroppedKind {
  const lower = name.toLowerCase();
  if (lower.endsWith('.quillmor') || lower.endsWith('.quillmor.json')) return 'project';
  if (lower.endsWith('.shp.xml')) return 'other';
  const extension = extensionOf(lower);
  if (extension === 'mbtiles') return 'mbtiles';
  if (extension === 'tif' || extension === 'tiff') return 'raster';
  if ((VECTOR_EXTENSIONS as readonly string[]).includes(extension) || extension === 'polyline') return 'vector';
  return 'other';
}

export interface DropSinks {
  addLayer(name: string, data: FeatureCollection, extras?: LayerExtras): void;
  /** A dropped project's text, with its path in the shell. */
  openProject(text: string, source: { path: string | null; fileName: string }): void | Promise<void>;
  largeDatasetQuestion?: LargeDatasetQuestion;
}

const UNKNOWN_KIND = 'Quillmor does not open this kind of file.';

interface FsStat {
  isDirectory?: boolean;
  size?: number;
}

async function statOf(path: string): Promise<FsStat | null> {
  try {
    return await invoke<FsStat>('plugin:fs|stat', { path });
  } catch {
    return null;
  }
}

/** The dropped paths with each dropped folder replaced by the files directly in it. */
async function expandFolders(paths: string[]): Promise<string[]> {
  const files: string[] = [];
  for (const path of paths) {
    if (!(await statOf(path))?.isDirectory) {
      files.push(path);
      continue;
    }
    try {
      const entries = await invoke<{ name: string; isFile?: boolean }[]>('plugin:fs|read_dir', { path });
      const base = path.endsWith('/') ? path : `${path}/`;
      for (const entry of entries) if (entry.isFile) files.push(base + entry.name);
    } catch (error) {
      notifyFileReadFailed(path, errorMessage(error));
    }
  }
  return files;
}

/**
 * Adds one local file by path, by its kind: a project opens (behind the
 * unsaved-changes prompt of `sinks.openProject`), a tile set, raster or
 * vector file becomes a layer. Used for drops and the file browser.
 * A raster the shell would not authorise fails with an empty message.
 */
export async function addLocalFile(path: string, sinks: DropSinks): Promise<void> {
  const fileName = fileNameOf(path);
  switch (droppedKind(fileName)) {
    case 'project': {
      const size = (await statOf(path))?.size;
      if (typeof size === 'number' && size > LOCAL_PROJECT_FILE_CAP) throw new FileTooLargeError(size);
      await sinks.openProject(await readLocalText(path), { path, fileName });
      return;
    }
    case 'mbtiles': {
      const metadata = await readMbtilesMetadataByPath(path);
      const { name, display } = mbtilesLayer({ path, fileName, metadata }, metadata.name || layerNameOf(fileName),
        metadata.sourceLayers.join(', '));
      sinks.addLayer(name, NO_FEATURES, { display, sourcePath: path });
      return;
    }
    case 'raster': {
      const [raster] = await allowRasterAssets([path]);
      if (!raster) throw new Error('');
      const { name, display } = await loadAllowedRaster(raster);
      sinks.addLayer(name, NO_FEATURES, { display, sourcePath: path });
      return;
    }
    case 'vector': {
      const layers = await loadVectorLayersFromPath(path, { largeDatasetQuestion: sinks.largeDatasetQuestion });
      for (const layer of layers) if (layer.data) sinks.addLayer(layer.name, layer.data, vectorLayerExtras(path, layer));
      // A file none of whose layers could be added fails; one that added some says what it left out.
      if (layers.every((layer) => !layer.data))
        throw new Error([...new Set(layers.map((layer) => errorMessage(layer.error)))].join(' '));
      reportLayersNotAdded(layers.map((layer) => ({ ...layer, fileName: path })), 'dropped');
      return;
    }
    default:
      throw new Error(UNKNOWN_KIND);
  }
}

/** Paths the shell delivered with a drop: side files go with their .shp or .tab, not on their own. */
export async function loadDroppedPaths(paths: string[], sinks: DropSinks): Promise<void> {
  const expanded = await expandFolders(paths);
  for (const path of expanded) {
    if (isSidecar(path, expanded)) continue;
    try {
      await addLocalFile(path, sinks);
    } catch (error) {
      if (error instanceof VectorLoadCancelledError) continue;
      console.warn(`Could not read the dropped file "${path}".`);
      notifyFileReadFailed(path, errorMessage(error));
    }
  }
}

/** Files a plain browser handed over with a drop on the map. */
export async function loadDroppedFiles(files: File[], sinks: DropSinks): Promise<void> {
  const vectors: File[] = [];
  for (const file of files) {
    const kind = droppedKind(file.name);
    if (kind === 'vector' || isSidecar(file.name, files)) {
      vectors.push(file);
      continue;
    }
    try {
      if (kind === 'project') {
        if (file.size > LOCAL_PROJECT_FILE_CAP) throw new FileTooLargeError(file.size);
        await sinks.openProject(await file.text(), { path: null, fileName: file.name });
      } else if (kind === 'mbtiles') {
        const { key, metadata } = await openBrowserMbtiles(file);
        const { name, display } = mbtilesLayer({ path: key, fileName: file.name, metadata },
          metadata.name || layerNameOf(file.name), metadata.sourceLayers.join(', '));
        sinks.addLayer(name, NO_FEATURES, { display });
      } else if (kind === 'raster') {
        sinks.addLayer(layerNameOf(file.name), NO_FEATURES, { display: await geotiffDisplay(await file.arrayBuffer()) });
      } else {
        throw new Error(UNKNOWN_KIND);
      }
    } catch (error) {
      console.warn(`Could not read the dropped file "${file.name}".`);
      notifyFileReadFailed(file.name, errorMessage(error));
    }
  }
  const loaded = await loadVectorFromFiles(vectors);
  for (const layer of loaded) if (layer.data) sinks.addLayer(layer.name, layer.data);
  reportLayersNotAdded(loaded, 'dropped');
}
