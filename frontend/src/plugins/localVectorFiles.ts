// Local vector files for plugins, in the shell: one file read by path, or
// files picked in the open dialog, each handed over as the file itself, its
// shapefile companions and what the native engine made of it. Loaded on a
// plugin's first call, so start-up does not carry it.

import type { FeatureCollection } from 'geojson';
import { errorMessage } from '../log';
import {
  extensionOf,
  isAbsoluteLocalPath,
  nativeVectorAttempt,
  readLocalBytes,
  readShapefileSiblings,
  VectorLoadCancelledError,
  type LargeDatasetQuestion,
} from '../native/localFiles';
import { pickPaths } from '../native/openDialog';
import { notifyFileReadFailed } from '../notifications/store';
import { fileNameOf, loadablePaths, VECTOR_DATA_FILTER } from '../localData/vectorFile';

export interface LocalVectorFile {
  file: File;
  /** The shapefile's side files found beside it; empty for other formats. */
  sidecars: File[];
  /** The native engine's collection, or null when it had none. */
  nativeData: FeatureCollection | null;
}

export interface PickedVectorFile extends LocalVectorFile {
  path: string;
}

// Formats the page reads itself from the file: the native engine is not asked.
const READ_IN_PAGE = ['geojson', 'json', 'kml', 'kmz', 'gpx', 'polyline', 'zip'];

async function nativeData(path: string, question: LargeDatasetQuestion): Promise<FeatureCollection | null> {
  if (READ_IN_PAGE.includes(extensionOf(fileNameOf(path)))) return null;
  try {
    return (await nativeVectorAttempt(path, { largeDatasetQuestion: question })).data;
  } catch (error) {
    if (error instanceof VectorLoadCancelledError) return null;
    throw error;
  }
}

async function readVectorPath(path: string, question: LargeDatasetQuestion): Promise<LocalVectorFile> {
  const name = fileNameOf(path);
  const bytes = await readLocalBytes(path);
  const companions = extensionOf(name) === 'shp' ? await readShapefileSiblings(path) : [];
  return {
    file: new File([bytes as BlobPart], name),
    sidecars: companions.map((c) => new File([c.data as BlobPart], c.name)),
    nativeData: await nativeData(path, question),
  };
}

/** Whether a plugin may read the path: absolute, with no ".." segment under either separator. */
export function pluginReadablePath(path: string): boolean {
  return isAbsoluteLocalPath(path) && !path.split(/[\\/]/).includes('..');
}

// A plugin's read never converts a large dataset unasked: the user re-adds the file to confirm.
const declineLargeDataset: LargeDatasetQuestion = ({ name, featureCount }) => {
  console.info(
    `[Quillmor] Skipping native vector restore for "${name}" because it contains ${featureCount} features; re-add the file to confirm loading it as GeoJSON.`,
  );
  return false;
};

/** A local vector file by path; null when the path is refused or the file cannot be read. */
export async function readLocalVectorFile(path: string): Promise<LocalVectorFile | null> {
  try {
    if (!pluginReadablePath(path)) throw new Error('Only absolute paths without ".." segments can be read.');
    return await readVectorPath(path, declineLargeDataset);
  } catch {
    console.warn(`Could not read local vector file "${path}".`);
    return null;
  }
}

/** Vector files the user picks; each one that cannot be read is skipped with a notification. */
export async function pickVectorFilesWithSidecars(question: LargeDatasetQuestion): Promise<PickedVectorFile[]> {
  const picked: PickedVectorFile[] = [];
  for (const path of loadablePaths(await pickPaths([VECTOR_DATA_FILTER], true))) {
    try {
      picked.push({ ...(await readVectorPath(path, question)), path });
    } catch (error) {
      console.warn(`Could not read the selected file "${path}".`);
      notifyFileReadFailed(path, errorMessage(error));
    }
  }
  return picked;
}
