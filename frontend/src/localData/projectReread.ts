// After a project loads in the shell, every layer drawn from a source is
// drawn again from it: local vector files are read again, so the map shows
// what the files hold now rather than what was saved; GeoTIFF files and WCS
// coverages are read or fetched again, since the pictures made from them die
// with the page; MBTiles files are checked to be still there. A source no
// longer at its saved absolute path is looked for at its path from the
// project's folder (a project moved with its data). A source that is gone
// leaves the layer as it was saved (a vector layer keeps its saved features),
// and one warning names every such layer; so does a layer a browser cannot
// read again from a local file (a GeoTIFF or MBTiles file of a desktop
// project). A GeoTIFF the shell refuses because the user has not picked it on
// this machine waits for the user to choose it. A vector file that no longer
// reads as it did (a companion gone or changed, another number of features,
// values of other types) leaves the layer with its saved features and says
// why on it. A layer saved with edits not yet written to its file measures
// them against its file read now, unless a companion changed or the file's
// features are not those the edits were made to: then it keeps its features
// and says why, as the others do.

import type { FeatureCollection } from 'geojson';
import { holdsEditsNotInSource, type ImageDisplay, type UserLayer } from '../layers/model';
import { errorMessage } from '../log';
import { isMissingFileError, VectorLoadCancelledError } from '../native/localFiles';
import type { NotifyOptions } from '../notifications/store';
import { coverageUrlOf, PENDING_PICTURE } from '../project/projectFile';
import { mbtilesTileUrl } from '../mbtiles/tileAddress';
import { isOpenBrowserMbtiles, mbtilesFileOf } from '../mbtiles/browserMbtiles';
import { followedPath, sourceLayerOf } from './sourceReload';
import { editedFileChange, readingChange, type Companions } from './sourceCompanions';
import { RequestLimiter } from '../async/requestLimiter';

export interface RereadOutcome {
  /** Vector layers whose file was read: their new features, and the companions it was read with. */
  read: { id: string; path: string; data: FeatureCollection; companions: Companions | null }[];
  /** Vector layers saved with edits not written to their file: the file's features, which the edits differ from. */
  baseline: { id: string; data: FeatureCollection; companions: Companions | null }[];
  /** Vector layers whose file no longer reads as it did: why, and the file's reading now, which the person may take. */
  changed: { id: string; name: string; problem: string; data: FeatureCollection; companions: Companions | null }[];
  /** Picture layers drawn again: their new display. */
  drawn: { id: string; display: ImageDisplay }[];
  /** Layers whose source could not be read for another reason (`path` for vector layers). */
  failed: { id: string; path?: string; problem: string }[];
  /** Names of the layers whose source is gone. */
  gone: string[];
  /** Layers whose source was found at its path from the project's folder: that path. */
  moved: { id: string; path: string }[];
  /** GeoTIFF layers whose file the user must choose again before the shell shows it. */
  chooseAgain: { id: string; name: string }[];
}

/** The shell's refusal of a GeoTIFF that the user has not picked (nor a project that imported it). */
export function isUnpickedRasterRefusal(error: unknown): boolean {
  return /neither the file nor its imported project was selected by the user/.test(errorMessage(error));
}

/** What a GeoTIFF layer's row says while its file waits to be chosen again. */
export const CHOOSE_RASTER_AGAIN =
  'Choose this GeoTIFF file again to show it: Quillmor opens the raster files of a project only after you pick them yourself on this computer.';

/** The layer drawn from `path` instead of its saved source path (an MBTiles layer's tiles come from there too). */
export function withSourceAt(layer: UserLayer, path: string): UserLayer {
  const display = layer.display;
  if (display?.kind !== 'mbtiles') return { ...layer, sourcePath: path };
  return { ...layer, sourcePath: path, display: { ...display, source: { ...display.source, tiles: [mbtilesTileUrl(path)] } } };
}

/** How each kind of source is read again; kinds without a reader are left as they are. */
export interface SourceReaders {
  /** A GeoTIFF file's picture, authorised and read as a drop does. */
  raster?(path: string): Promise<ImageDisplay>;
  /** Fails when the MBTiles file cannot be read any more. */
  mbtiles?(path: string): Promise<unknown>;
  /** A WCS GetCoverage request's picture. */
  coverage?(url: string): Promise<ImageDisplay>;
  /** The companions a vector file is read with now. */
  companions?(path: string): Promise<Companions | null>;
}

type LocalKind = 'vector' | 'raster' | 'mbtiles';

type Source =
  | { kind: LocalKind; path: string }
  | { kind: 'coverage'; url: string }
  | { kind: 'lost' }
  | null;

/** What a layer is drawn again from. */
function sourceOf(layer: UserLayer): Source {
  const vector = followedPath(layer);
  if (vector) return { kind: 'vector', path: vector };
  const display = layer.display;
  if (display?.kind === 'mbtiles') {
    const path = mbtilesFileOf(layer);
    if (path) return { kind: 'mbtiles', path };
    // A file a browser handed to an earlier page went with that page: its tiles cannot be drawn.
    return isOpenBrowserMbtiles(layer) ? null : { kind: 'lost' };
  }
  if (display?.kind !== 'image' || display.url !== PENDING_PICTURE) return null;
  if (layer.sourcePath) return { kind: 'raster', path: layer.sourcePath };
  const url = coverageUrlOf(layer);
  if (url) return { kind: 'coverage', url };
  // A picture saved without its source (by an earlier version) cannot be drawn again.
  return { kind: 'lost' };
}

/**
 * How many sources are read at once. Each step of a read waits for the page's
 * turn between the map's frames, which take longer the more layers the map
 * holds: read one after another, a project of n layers opened in time n².
 */
export const READS_AT_ONCE = 32;

/**
 * Reads every layer of `layers` drawn from a source again, a few at a time:
 * vector files through `load` (none without it), the others through `readers`.
 * The outcome lists layers in the order of `layers`, whichever read ends first.
 * `fromProject` holds, by layer id, where a local source lies by its path from
 * the project's folder; it is tried when the saved path names no file.
 */
export async function rereadLocalLayers(
  layers: readonly UserLayer[],
  load: ((path: string, table?: string) => Promise<FeatureCollection>) | null,
  readers: SourceReaders = {},
  fromProject: ReadonlyMap<string, string> = new Map(),
): Promise<RereadOutcome> {
  const limiter = new RequestLimiter(READS_AT_ONCE);
  const outcomes = await Promise.all(layers.map((layer) => limiter.run(() => rereadLayer(layer, load, readers, fromProject))));
  const outcome = emptyOutcome();
  for (const one of outcomes) for (const key of Object.keys(outcome) as (keyof RereadOutcome)[]) outcome[key].push(...(one[key] as never[]));
  return outcome;
}

function emptyOutcome(): RereadOutcome {
  return { read: [], baseline: [], changed: [], drawn: [], failed: [], gone: [], moved: [], chooseAgain: [] };
}

/** What reading one layer's source again found. */
async function rereadLayer(
  layer: UserLayer,
  load: ((path: string, table?: string) => Promise<FeatureCollection>) | null,
  readers: SourceReaders,
  fromProject: ReadonlyMap<string, string>,
): Promise<RereadOutcome> {
  const outcome = emptyOutcome();
  const readVector = async (read: NonNullable<typeof load>, path: string) => {
    const [data, companions] = await Promise.all([read(path, sourceLayerOf(layer)), readers.companions?.(path).catch(() => null) ?? null]);
    // A layer with edits not in its file measures them against the file, unless the file changed since they were made.
    const edited = holdsEditsNotInSource(layer);
    const change = edited ? await editedFileChange(layer, path, data, companions) : readingChange(layer, path, data, companions);
    if (change) outcome.changed.push({ id: layer.id, name: layer.name, problem: change, data, companions });
    else if (edited) outcome.baseline.push({ id: layer.id, data, companions });
    else outcome.read.push({ id: layer.id, path, data, companions });
  };
  const readLocal = async (kind: LocalKind, path: string) => {
    if (kind === 'vector' && load) await readVector(load, path);
    else if (kind === 'raster' && readers.raster) outcome.drawn.push({ id: layer.id, display: await readers.raster(path) });
    else if (kind === 'mbtiles' && readers.mbtiles) await readers.mbtiles(path);
  };
  const source = sourceOf(layer);
  if (!source) return outcome;
  // A picture or tile set of a local file that this page has no reader for (a browser) is not drawn: say so.
  // A vector layer shows its saved features.
  const unreadable = (source.kind === 'raster' && !readers.raster) || (source.kind === 'mbtiles' && !readers.mbtiles);
  if (source.kind === 'lost' || unreadable) {
    outcome.gone.push(layer.name);
    return outcome;
  }
  try {
    if (source.kind === 'coverage') {
      if (readers.coverage) outcome.drawn.push({ id: layer.id, display: await readers.coverage(source.url) });
      return outcome;
    }
    try {
      await readLocal(source.kind, source.path);
    } catch (error) {
      const moved = fromProject.get(layer.id);
      if (!moved || moved === source.path || !(isMissingFileError(error) || isUnpickedRasterRefusal(error))) throw error;
      // Tried where the project's folder says, it is kept there; the first error stands when it is not there
      // either. Refused there until the user picks it, the file waits to be chosen again.
      try {
        await readLocal(source.kind, moved);
      } catch (second) {
        if (isMissingFileError(second)) throw error;
        // A refusal says nothing of whether the file is there: the saved path stays until the user chooses one.
        if (!isUnpickedRasterRefusal(second)) outcome.moved.push({ id: layer.id, path: moved });
        throw second;
      }
      outcome.moved.push({ id: layer.id, path: moved });
    }
  } catch (error) {
    if (error instanceof VectorLoadCancelledError) return outcome;
    if (source.kind === 'raster' && isUnpickedRasterRefusal(error)) {
      outcome.chooseAgain.push({ id: layer.id, name: layer.name });
      return outcome;
    }
    // A service that no longer answers is a source gone as much as a removed file.
    if (isMissingFileError(error) || source.kind === 'coverage') outcome.gone.push(layer.name);
    if (!isMissingFileError(error))
      outcome.failed.push({ id: layer.id, ...(source.kind === 'vector' ? { path: source.path } : {}), problem: errorMessage(error) });
  }
  return outcome;
}

export interface GoneWarning {
  message: string;
  detail: string;
  options: NotifyOptions;
}

/** A sticky warning naming `names` (joined by commas in its detail), shown once per list; null when there are none. */
function namedWarning(
  names: readonly string[],
  message: (count: number) => string,
  detail: (list: string) => string,
  keyPrefix: string,
): GoneWarning | null {
  if (!names.length) return null;
  return {
    message: message(names.length),
    detail: detail(names.join(', ')),
    options: { sticky: true, dedupeKey: `${keyPrefix}:${names.join('\n')}` },
  };
}

/**
 * The one warning for layers whose source is gone; null when there are none.
 * Outside the shell (`shell` false) the files are not gone: the browser cannot
 * open them again by itself, so the warning says how to add them.
 */
export function goneFilesWarning(names: readonly string[], shell = true): GoneWarning | null {
  return namedWarning(
    names,
    (count) => (count === 1 ? '1 layer could not be read again' : `${count} layers could not be read again`),
    (list) =>
      shell
        ? `The source is gone for: ${list}. Layers read from a vector file show the features saved in the project; add the others again once their source is back.`
        : `A browser cannot open files from your computer again by itself, so these layers were not read again: ${list}. Layers read from a vector file show the features saved in the project; to show the others, add their files again with Add data or drop them on the map.`,
    'layer-source-gone',
  );
}

/** The one start-up warning for GeoTIFF layers whose file must be chosen again; null when there are none. */
export function chooseAgainWarning(names: readonly string[]): GoneWarning | null {
  return namedWarning(
    names,
    (count) => (count === 1 ? '1 GeoTIFF file must be chosen again' : `${count} GeoTIFF files must be chosen again`),
    (list) =>
      `Quillmor opens the raster files of a project only after you pick them yourself on this computer. Press "Choose file…" on the layer to choose its file again: ${list}.`,
    'layer-choose-again',
  );
}

/** The one warning for vector layers whose file no longer reads as it did; null when there are none. */
export function readsOtherwiseWarning(names: readonly string[]): GoneWarning | null {
  return namedWarning(
    names,
    (count) => (count === 1 ? '1 layer keeps the features saved in the project' : `${count} layers keep the features saved in the project`),
    (list) =>
      `Their files no longer read as they did when the project was saved (a file read with them is gone or changed, they hold another number of features, or values of other types): ${list}. Each layer says what changed; press “Read file as it is now” on a layer to take its file's features.`,
    'layer-reads-otherwise',
  );
}
