// "Save edits to source": in the shell, a layer read from a local GeoJSON file
// is written back over that file through write_local_geojson_file, keeping
// every other top-level member of the file (its name, crs, bbox and any
// foreign member) as it was; a layer read from another file format GDAL
// writes (Shapefile, GeoPackage, …) is written back by the processing server.

import type { Feature } from 'geojson';
import { errorMessage } from '../log';
import type { UserLayer } from '../layers/model';
import { isNativeShell } from '../native/bridge';
import { isAbsoluteLocalPath, readLocalText, writeLocalGeojsonFile } from '../native/localFiles';
import { startProcessingServer } from '../processingServer/lifecycle';
import { writeVectorToSource } from '../processingServer/client';
import { lineEdits, rememberWrittenLines } from './formats/delimited';
import { featureTexts } from './featureTexts';
import { crsOf, parseGeoJson } from './geojsonFile';
import { fromWgs84 } from './formats/projection';
import { sourceLayerOf } from './sourceReload';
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

/** The file as it is now: its text and its top-level object; null when it cannot be read as one. */
async function currentFile(path: string): Promise<CurrentFile | null> {
  try {
    const text = (await readLocalText(path)).replace(/^\uFEFF/, '');
    const value = JSON.parse(text) as unknown;
    return value && typeof value === 'object' && !Array.isArray(value) ? { members: value as Record<string, unknown>, text } : null;
  } catch {
    // Unreadable here means unreadable for the native save too, which then refuses.
    return null;
  }
}

interface CurrentFile {
  members: Record<string, unknown>;
  text: string;
}

/**
 * For each feature of the file's text as the page reads it (by its JSON),
 * the texts of the file's features that read so, in file order: a feature
 * nobody changed reads as one of them.
 */
function unchangedTexts(text: string): Map<string, string[]> {
  const byReading = new Map<string, string[]>();
  try {
    const texts = featureTexts(text);
    const read = parseGeoJson(text).features;
    if (!texts || texts.length !== read.length) return byReading;
    read.forEach((feature, index) => {
      const key = JSON.stringify(feature);
      const same = byReading.get(key);
      if (same) same.push(texts[index]);
      else byReading.set(key, [texts[index]]);
    });
  } catch {
    // A file the page cannot read again has every feature written afresh.
  }
  return byReading;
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
 * place. A feature that reads as one of the file's (`text`) is written as
 * the file spells it; the others in the system the file's `crs` names. An
 * integer beyond 2^53, which the page holds as its digits, is written back
 * as a number where the file holds that member as numbers.
 */
export function replacedFeatures(current: Record<string, unknown> | null, features: unknown[], text?: string): string {
  const next: Record<string, unknown> = current ? { ...current } : { type: 'FeatureCollection' };
  next.type = 'FeatureCollection';
  // Such values go out as marked texts, whose quotes and marks then go.
  const mark = `\u2063${Math.random().toString(36).slice(2)}:`;
  const unchanged = text === undefined ? new Map<string, string[]>() : unchangedTexts(text);
  // The page holds features in WGS 84; those written afresh go in the system the file names, as the kept ones are.
  const { code, label } = crsOf(current?.crs);
  const kept: string[] = [];
  const taken = new Map<string[], number>();
  next.features = features.map((feature) => {
    const same = unchanged.size ? unchanged.get(JSON.stringify(feature)) : undefined;
    const at = same ? (taken.get(same) ?? 0) : 0;
    if (!same || at >= same.length) return fromWgs84(feature as Feature, code, label);
    taken.set(same, at + 1);
    kept.push(same[at]);
    return `${mark}f${kept.length - 1}`;
  });
  const integers = integerMembers(current);
  const properties = new Set(features.map((feature) => (feature as { properties?: unknown } | null)?.properties));
  const written = JSON.stringify(
    next,
    function (this: unknown, key, value) {
      const whole = properties.has(this) && integers.has(key) && typeof value === 'string' && INTEGER_DIGITS.test(value);
      return whole ? mark + value : value;
    },
    2,
  );
  return written.replace(new RegExp(`"${mark}(?:(-?\\d+)|f(\\d+))"`, 'g'), (_, digits?: string, at?: string) =>
    digits !== undefined ? digits : kept[Number(at)],
  );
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
      const answer = await writeVectorToSource(path, { type: 'FeatureCollection', features }, undefined, {
        records,
        stamp,
        layer: sourceLayerOf(layer),
      });
      if (records && Array.isArray(answer.records)) rememberWrittenLines(features, read, answer.records);
      keepStamp(layer.data, answer.stamp);
      return { status: `Saved ${answer.feature_count} feature(s) to the source file.`, saved: true };
    }
    const file = await currentFile(path);
    if (stamp && !sameStamp(stamp, (await stampOfFile(path)) ?? undefined)) return { status: CHANGED_ON_DISK, saved: false };
    await writeLocalGeojsonFile(path, replacedFeatures(file?.members ?? null, features, file?.text));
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
