// What a vector layer was read with besides its own file, and whether reading
// the file again reads the same. A shapefile's .dbf, .prj and .cpg, a GML
// file's .xsd and a CSV table's .csvt change what the file's features are;
// each is kept with the layer by a digest of its bytes when the file is first
// read. A project opened again compares: a companion gone, added or changed,
// another number of features, or values of other types mean the file no
// longer reads as it did, and the layer keeps the features the project saved
// until the person takes the file as it is now.

import type { Feature, FeatureCollection } from 'geojson';
import type { UserLayer } from '../layers/model';
import { extensionOf, fileNameOf, readShapefileSiblings } from '../native/localFiles';

/** Each companion read with a file, by its lower-case extension: a digest of its bytes. */
export type Companions = Record<string, string>;

/** The metadata key under which a layer keeps the companions it was read with. */
export const COMPANIONS_KEY = 'sourceCompanions';

/** The companions that change how a file reads, by the file's extension (spatial indexes and the like do not). */
const READ_WITH: Record<string, readonly string[]> = {
  shp: ['shx', 'dbf', 'prj', 'cpg'],
  gml: ['xsd'],
  csv: ['csvt'],
  tsv: ['csvt'],
};

async function digest(bytes: Uint8Array): Promise<string> {
  const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes as Uint8Array<ArrayBuffer>));
  return Array.from(hash.subarray(0, 16), (byte) => byte.toString(16).padStart(2, '0')).join('');
}

/** A digest of features as read from a file: equal for equal readings. */
export function featuresDigest(data: FeatureCollection): Promise<string> {
  return digest(new TextEncoder().encode(JSON.stringify(data.features)));
}

/** The companions beside the file at `path` now; null for a file that is read without companions. */
export async function companionsOf(path: string): Promise<Companions | null> {
  const wanted = READ_WITH[extensionOf(path)];
  if (!wanted) return null;
  const companions: Companions = {};
  for (const { extension, data } of await readShapefileSiblings(path))
    if (wanted.includes(extension.toLowerCase())) companions[extension.toLowerCase()] = await digest(data);
  return companions;
}

/** The companions the layer's file was read with, where the layer keeps them. */
export function recordedCompanions(layer: Pick<UserLayer, 'metadata'>): Companions | null {
  const kept = layer.metadata?.[COMPANIONS_KEY];
  if (!kept || typeof kept !== 'object' || Array.isArray(kept)) return null;
  return Object.fromEntries(Object.entries(kept).filter((entry): entry is [string, string] => typeof entry[1] === 'string'));
}

/** The layer's metadata with `companions` as what its file was read with. */
export function withCompanions(metadata: UserLayer['metadata'], companions: Companions): NonNullable<UserLayer['metadata']> {
  return { ...metadata, [COMPANIONS_KEY]: companions };
}

const companionName = (path: string, extension: string) => {
  const file = fileNameOf(path);
  const dot = file.lastIndexOf('.');
  return `${dot > 0 ? file.slice(0, dot) : file}.${extension}`;
};

function companionChange(path: string, before: Companions, now: Companions): string | null {
  for (const extension of Object.keys(before)) {
    if (!(extension in now)) return `The file ${companionName(path, extension)}, read with this layer's file, is gone`;
    if (now[extension] !== before[extension]) return `The file ${companionName(path, extension)}, read with this layer's file, has changed`;
  }
  const added = Object.keys(now).find((extension) => !(extension in before));
  return added ? `The file ${companionName(path, added)} now lies beside this layer's file` : null;
}

/** A value's kind as the person knows it; null for an empty value, which any column may hold. */
function kindOf(value: unknown): string | null {
  if (value === null || value === undefined) return null;
  if (typeof value === 'number') return 'a number';
  if (typeof value === 'string') return 'text';
  if (typeof value === 'boolean') return 'true or false';
  return Array.isArray(value) ? 'a list' : 'an object';
}

function featureChange(saved: Feature, now: Feature): string | null {
  const savedGeometry = saved.geometry?.type ?? 'no';
  const nowGeometry = now.geometry?.type ?? 'no';
  if (savedGeometry !== nowGeometry) return `Its file now gives ${nowGeometry} geometries where the project saved ${savedGeometry}`;
  const nowProperties = now.properties ?? {};
  for (const [key, value] of Object.entries(saved.properties ?? {})) {
    if (!(key in nowProperties)) return `Its file no longer gives the attribute “${key}”`;
    const was = kindOf(value);
    const is = kindOf(nowProperties[key]);
    if (was && is && was !== is) return `Its file now reads the attribute “${key}” as ${is} where the project saved ${was}`;
  }
  return null;
}

/**
 * Why the file at `path` of a layer holding edits not in it, read again as
 * `data` with `companions`, no longer reads as it did when the edits were
 * made (`sourceDigest`, '' when not known); null when it reads the same or
 * nothing is known to compare.
 */
export async function editedFileChange(
  layer: Pick<UserLayer, 'metadata' | 'sourceDigest'>,
  path: string,
  data: FeatureCollection,
  companions: Companions | null,
): Promise<string | null> {
  const before = recordedCompanions(layer);
  const change = before && companions && companionChange(path, before, companions);
  if (change) return change;
  if (layer.sourceDigest && (await featuresDigest(data)) !== layer.sourceDigest) return "Its file's features have changed";
  return null;
}

/**
 * Why the file at `path`, read again as `data` with `companions`, no longer
 * reads as the layer's saved features were read; null when it reads the same
 * way (its values may still have changed: the file was edited).
 */
export function readingChange(layer: Pick<UserLayer, 'data' | 'metadata'>, path: string, data: FeatureCollection, companions: Companions | null): string | null {
  const before = recordedCompanions(layer);
  const companion = before && companions && companionChange(path, before, companions);
  if (companion) return companion;
  const saved = layer.data.features;
  // Saved without its features, to be read from its file: there is no reading to compare with.
  if (!saved.length) return null;
  if (saved.length !== data.features.length) return `Its file now holds ${data.features.length} features where the project saved ${saved.length}`;
  for (let i = 0; i < data.features.length; i += 1) {
    const kinds = featureChange(saved[i], data.features[i]);
    if (kinds) return kinds;
  }
  return null;
}

/** What a layer whose file reads otherwise now says on its row. */
export const keptSavedFeatures = (change: string) =>
  `${change} since the project was saved. The layer shows the features saved in the project; press “Read file as it is now” to take the file's features instead.`;

/** The layer with its file's features as they read now, taken in place of the saved ones. */
export function withFileAsItIsNow(layer: UserLayer): UserLayer {
  const now = layer.fileReadsOtherwise;
  if (!now) return layer;
  const { fileReadsOtherwise: _taken, sourceProblem: _said, sourceDigest: _measured, ...rest } = layer;
  return { ...rest, data: now.data, savedData: now.data, ...(now.companions ? { metadata: withCompanions(layer.metadata, now.companions) } : {}) };
}
