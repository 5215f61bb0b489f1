// After a project loads in the shell, every layer drawn from a source is
// drawn again from it: local vector files are read again, so the map shows
// what the files hold now rather than what was saved; GeoTIFF files and WCS
// coverages are read or fetched again, since the pictures made from them die
// with the page; MBTiles files are checked to be still there. A source that
// is gone leaves the layer as it was saved (a vector layer keeps its saved
// features), and one warning names every such layer.

import type { FeatureCollection } from 'geojson';
import { WCS_COVERAGE_KIND, type ImageDisplay, type UserLayer } from '../layers/model';
import { errorMessage } from '../log';
import { isMissingFileError, VectorLoadCancelledError } from '../native/localFiles';
import type { NotifyOptions } from '../notifications/store';
import { PENDING_PICTURE } from '../project/projectFile';
import { parseMbtilesTileUrl } from '../mbtiles/tileAddress';
import { isBrowserMbtilesKey } from '../mbtiles/browserMbtiles';
import { followedPath, sourceLayerOf } from './sourceReload';

export interface RereadOutcome {
  /** Vector layers whose file was read: their new features. */
  read: { id: string; path: string; data: FeatureCollection }[];
  /** Picture layers drawn again: their new display. */
  drawn: { id: string; display: ImageDisplay }[];
  /** Layers whose source could not be read for another reason (`path` for vector layers). */
  failed: { id: string; path?: string; problem: string }[];
  /** Names of the layers whose source is gone. */
  gone: string[];
}

/** How each kind of source is read again; kinds without a reader are left as they are. */
export interface SourceReaders {
  /** A GeoTIFF file's picture, authorised and read as a drop does. */
  raster?(path: string): Promise<ImageDisplay>;
  /** Fails when the MBTiles file cannot be read any more. */
  mbtiles?(path: string): Promise<unknown>;
  /** A WCS GetCoverage request's picture. */
  coverage?(url: string): Promise<ImageDisplay>;
}

type Source =
  | { kind: 'vector' | 'raster' | 'mbtiles'; path: string }
  | { kind: 'coverage'; url: string }
  | { kind: 'lost' }
  | null;

function mbtilesPath(layer: UserLayer): string | null {
  if (layer.display?.kind !== 'mbtiles') return null;
  if (layer.sourcePath) return layer.sourcePath;
  try {
    const [tiles] = layer.display.source.tiles;
    const { path } = parseMbtilesTileUrl(tiles.replace('{z}', '0').replace('{x}', '0').replace('{y}', '0'));
    return isBrowserMbtilesKey(path) ? null : path;
  } catch {
    return null;
  }
}

/** What a layer is drawn again from. */
function sourceOf(layer: UserLayer): Source {
  const vector = followedPath(layer);
  if (vector) return { kind: 'vector', path: vector };
  const display = layer.display;
  if (display?.kind === 'mbtiles') {
    const path = mbtilesPath(layer);
    return path ? { kind: 'mbtiles', path } : null;
  }
  if (display?.kind !== 'image' || display.url !== PENDING_PICTURE) return null;
  if (layer.sourcePath) return { kind: 'raster', path: layer.sourcePath };
  const url = layer.metadata?.sourceKind === WCS_COVERAGE_KIND ? layer.metadata.coverageUrl : undefined;
  if (typeof url === 'string' && /^https?:\/\//i.test(url)) return { kind: 'coverage', url };
  // A picture saved without its source (by an earlier version) cannot be drawn again.
  return { kind: 'lost' };
}

/**
 * Reads every layer of `layers` drawn from a source again, one after another:
 * vector files through `load` (none without it), the others through `readers`.
 */
export async function rereadLocalLayers(
  layers: readonly UserLayer[],
  load: ((path: string, table?: string) => Promise<FeatureCollection>) | null,
  readers: SourceReaders = {},
): Promise<RereadOutcome> {
  const outcome: RereadOutcome = { read: [], drawn: [], failed: [], gone: [] };
  for (const layer of layers) {
    const source = sourceOf(layer);
    if (!source) continue;
    if (source.kind === 'lost') {
      outcome.gone.push(layer.name);
      continue;
    }
    try {
      if (source.kind === 'vector' && load) outcome.read.push({ id: layer.id, path: source.path, data: await load(source.path, sourceLayerOf(layer)) });
      else if (source.kind === 'raster' && readers.raster) outcome.drawn.push({ id: layer.id, display: await readers.raster(source.path) });
      else if (source.kind === 'coverage' && readers.coverage) outcome.drawn.push({ id: layer.id, display: await readers.coverage(source.url) });
      else if (source.kind === 'mbtiles' && readers.mbtiles) await readers.mbtiles(source.path);
    } catch (error) {
      if (error instanceof VectorLoadCancelledError) continue;
      // A service that no longer answers is a source gone as much as a removed file.
      if (isMissingFileError(error) || source.kind === 'coverage') outcome.gone.push(layer.name);
      if (!isMissingFileError(error))
        outcome.failed.push({ id: layer.id, ...(source.kind === 'vector' ? { path: source.path } : {}), problem: errorMessage(error) });
    }
  }
  return outcome;
}

export interface GoneWarning {
  message: string;
  detail: string;
  options: NotifyOptions;
}

/** The one warning for layers whose source is gone; null when there are none. */
export function goneFilesWarning(names: readonly string[]): GoneWarning | null {
  if (!names.length) return null;
  const count = names.length;
  return {
    message: count === 1 ? '1 layer could not be read again' : `${count} layers could not be read again`,
    detail: `The source is gone for: ${names.join(', ')}. Layers read from a vector file show the features saved in the project; add the others again once their source is back.`,
    options: { sticky: true, dedupeKey: `layer-source-gone:${names.join('\n')}` },
  };
}
