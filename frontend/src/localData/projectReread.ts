// After a project loads in the shell, the layers it read from local vector
// files are read again from those files, so the map shows what the files
// hold now rather than what was saved. A file that is gone leaves the
// layer's saved features in place, and one warning names every such layer.

import type { FeatureCollection } from 'geojson';
import type { UserLayer } from '../layers/model';
import { errorMessage } from '../log';
import { isMissingFileError, VectorLoadCancelledError } from '../native/localFiles';
import type { NotifyOptions } from '../notifications/store';
import { followedPath, sourceLayerOf } from './sourceReload';

export interface RereadOutcome {
  /** Layers whose file was read: their new features. */
  read: { id: string; path: string; data: FeatureCollection }[];
  /** Layers whose file could not be read for another reason. */
  failed: { id: string; path: string; problem: string }[];
  /** Names of the layers whose file no longer exists. */
  gone: string[];
}

/** Reads every local vector layer of `layers` again, one file after another. */
export async function rereadLocalLayers(
  layers: readonly UserLayer[],
  load: (path: string, table?: string) => Promise<FeatureCollection>,
): Promise<RereadOutcome> {
  const outcome: RereadOutcome = { read: [], failed: [], gone: [] };
  for (const layer of layers) {
    const path = followedPath(layer);
    if (!path) continue;
    try {
      outcome.read.push({ id: layer.id, path, data: await load(path, sourceLayerOf(layer)) });
    } catch (error) {
      if (error instanceof VectorLoadCancelledError) continue;
      if (isMissingFileError(error)) outcome.gone.push(layer.name);
      else outcome.failed.push({ id: layer.id, path, problem: errorMessage(error) });
    }
  }
  return outcome;
}

export interface GoneWarning {
  message: string;
  detail: string;
  options: NotifyOptions;
}

/** The one warning for layers whose file is gone; null when there are none. */
export function goneFilesWarning(names: readonly string[]): GoneWarning | null {
  if (!names.length) return null;
  const count = names.length;
  return {
    message: count === 1 ? '1 local layer could not be read again' : `${count} local layers could not be read again`,
    detail: `The file is gone for: ${names.join(', ')}. The map shows the data saved in the project.`,
    options: { sticky: true, dedupeKey: `local-vector-gone:${names.join('\n')}` },
  };
}
