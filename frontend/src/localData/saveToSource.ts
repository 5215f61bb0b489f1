// "Save edits to source": in the shell, a layer read from a local GeoJSON file
// is written back over that file through write_local_geojson_file, keeping
// every other top-level member of the file (its name, crs, bbox and any
// foreign member) as it was; a layer read from another file format GDAL
// writes (Shapefile, GeoPackage, …) is written back by the processing server.

import { errorMessage } from '../log';
import type { UserLayer } from '../layers/model';
import { isNativeShell } from '../native/bridge';
import { isAbsoluteLocalPath, readLocalText, writeLocalGeojsonFile } from '../native/localFiles';
import { startProcessingServer } from '../processingServer/lifecycle';
import { writeVectorToSource } from '../processingServer/client';
import { lineEdits, rememberWrittenLines } from './formats/delimited';
import { keepStamp, sameStamp, stampOf, stampOfFile } from './sourceStamp';

/** Whether the layer's source path is one write_local_geojson_file may be asked to replace. */
export function savesToSourceFile(sourcePath: string | undefined): boolean {
  const path = sourcePath?.trim();
  if (!path) return false;
  const lower = path.toLowerCase();
  return isAbsoluteLocalPath(path) && !lower.endsWith('.quillmor.json') && (lower.endsWith('.geojson') || lower.endsWith('.json'));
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

/** Whether the layer's features differ from what was last read from or saved to its source. */
export function hasEditsToSave(layer: UserLayer): boolean {
  return canSaveToSource(layer) && layer.data !== layer.savedData;
}

/** The file's top-level object as it is now; null when it cannot be read as one. */
async function currentMembers(path: string): Promise<Record<string, unknown> | null> {
  try {
    const value = JSON.parse((await readLocalText(path)).replace(/^\uFEFF/, '')) as unknown;
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    // Unreadable here means unreadable for the native save too, which then refuses.
    return null;
  }
}

/**
 * The properties that the file holds as whole numbers in every feature that
 * has them (GDAL reads such a member as an integer field).
 */
function integerMembers(current: Record<string, unknown> | null): Set<string> {
  const kinds = new Map<string, boolean>();
  const features = Array.isArray(current?.features) ? current.features : [];
  for (const feature of features) {
    const properties = (feature as { properties?: unknown } | null)?.properties;
    if (!properties || typeof properties !== 'object') continue;
    for (const [key, value] of Object.entries(properties)) {
      if (value === null) continue;
      kinds.set(key, (kinds.get(key) ?? true) && typeof value === 'number' && Number.isInteger(value));
    }
  }
  return new Set([...kinds].filter(([, whole]) => whole).map(([key]) => key));
}

const INTEGER_DIGITS = /^-?\d+$/;

/**
 * The file's text with `features` replaced, every other member kept in its
 * place. An integer beyond 2^53, which the page holds as its digits, is
 * written back as a number where the file holds that member as numbers.
 */
export function replacedFeatures(current: Record<string, unknown> | null, features: unknown[]): string {
  const next: Record<string, unknown> = current ? { ...current } : { type: 'FeatureCollection' };
  next.type = 'FeatureCollection';
  next.features = features;
  const integers = integerMembers(current);
  if (!integers.size) return JSON.stringify(next, null, 2);
  // Such a value goes out as a marked text, whose quotes and mark then go.
  const mark = `\u2063${Math.random().toString(36).slice(2)}:`;
  const properties = new Set(features.map((feature) => (feature as { properties?: unknown } | null)?.properties));
  const text = JSON.stringify(
    next,
    function (this: unknown, key, value) {
      const whole = properties.has(this) && integers.has(key) && typeof value === 'string' && INTEGER_DIGITS.test(value);
      return whole ? mark + value : value;
    },
    2,
  );
  return text.replaceAll(new RegExp(`"${mark}(-?\\d+)"`, 'g'), '$1');
}

/** The refusal when the file is not what the layer read: the same words as the processing server's. */
export const CHANGED_ON_DISK =
  'The file changed on disk after this layer read it (another program wrote to it), so nothing was saved. ' +
  'Remove the layer and add its file again to read it as it is now, then make the edits again.';

/** Saves the layer's features over its source file: the status line to show, and whether it was saved. */
export async function saveLayerEdits(layer: UserLayer): Promise<{ status: string; saved: boolean }> {
  const features = layer.data.features;
  if (!features.length) return { status: 'This layer has no features to save.', saved: false };
  const path = (layer.sourcePath as string).trim();
  const read = layer.savedData?.features ?? [];
  // The file as the layer read or last saved it: a save over anything else is refused.
  const stamp = stampOf(layer.savedData);
  try {
    if (!savesToSourceFile(path)) {
      await startProcessingServer();
      // A table's lines that no feature changed stay as they are.
      const records = /\.csv$/i.test(path) ? await lineEdits(features, read) : null;
      const answer = await writeVectorToSource(path, { type: 'FeatureCollection', features }, undefined, { records, stamp });
      if (records && Array.isArray(answer.records)) rememberWrittenLines(features, read, answer.records);
      keepStamp(layer.data, answer.stamp);
      return { status: `Saved ${answer.feature_count} feature(s) to the source file.`, saved: true };
    }
    const members = await currentMembers(path);
    if (stamp && !sameStamp(stamp, (await stampOfFile(path)) ?? undefined)) return { status: CHANGED_ON_DISK, saved: false };
    await writeLocalGeojsonFile(path, replacedFeatures(members, features));
    keepStamp(layer.data, await stampOfFile(path));
    return { status: `Saved ${features.length} feature(s) to the source file.`, saved: true };
  } catch (error) {
    return { status: errorMessage(error) || 'Could not save edits to the source file.', saved: false };
  }
}

/** Saves the layer's features over its source file; answers the status line to show. */
export async function saveEditsToSource(layer: UserLayer): Promise<string> {
  return (await saveLayerEdits(layer)).status;
}
