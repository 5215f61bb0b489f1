// "Save edits to source": in the shell, a layer read from a local GeoJSON file
// is written back over that file through write_local_geojson_file; a layer
// read from another file format GDAL writes (Shapefile, GeoPackage, …) is
// written back by the processing server.

import { errorMessage } from '../log';
import type { UserLayer } from '../layers/model';
import { isNativeShell } from '../native/bridge';
import { writeLocalGeojsonFile } from '../native/localFiles';
import { startProcessingServer } from '../native/processingServer';
import { writeVectorToSource } from '../processing/client';

/** Whether the layer's source path is one write_local_geojson_file may be asked to replace. */
export function savesToSourceFile(sourcePath: string | undefined): boolean {
  const path = sourcePath?.trim();
  if (!path) return false;
  const absolute = path.startsWith('/') || /^[A-Za-z]:[\\/]/.test(path);
  const lower = path.toLowerCase();
  return absolute && !lower.endsWith('.quillmor.json') && (lower.endsWith('.geojson') || lower.endsWith('.json'));
}

const SERVER_WRITTEN = ['.shp', '.gpkg', '.fgb', '.gml', '.kml', '.gpx', '.csv', '.sqlite', '.tab'];

/** Whether the layer's source file is one the processing server writes back in its own format. */
export function savesThroughServer(sourcePath: string | undefined): boolean {
  const path = sourcePath?.trim().toLowerCase();
  return !!path && path.startsWith('/') && SERVER_WRITTEN.some((extension) => path.endsWith(extension));
}

export function canSaveToSource(layer: UserLayer): boolean {
  return isNativeShell() && !layer.display && (savesToSourceFile(layer.sourcePath) || savesThroughServer(layer.sourcePath));
}

/** Saves the layer's features over its source file; answers the status line to show. */
export async function saveEditsToSource(layer: UserLayer): Promise<string> {
  const features = layer.data.features;
  if (!features.length) return 'This layer has no features to save.';
  const path = (layer.sourcePath as string).trim();
  try {
    if (!savesToSourceFile(path)) {
      await startProcessingServer();
      const count = await writeVectorToSource(path, { type: 'FeatureCollection', features });
      return `Saved ${count} feature(s) to the source file.`;
    }
    await writeLocalGeojsonFile(path, JSON.stringify({ type: 'FeatureCollection', features }, null, 2));
    return `Saved ${features.length} feature(s) to the source file.`;
  } catch (error) {
    return errorMessage(error) || 'Could not save edits to the source file.';
  }
}
