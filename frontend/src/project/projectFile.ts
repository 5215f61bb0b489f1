// The project file as this version of the page keeps it: a format mark, a
// name, the map view and the layers, top of the map first. Each layer keeps
// what it needs to be drawn again: its features (a GeoJSON FeatureCollection),
// how it is drawn when it is not drawn from features, the local file it came
// from, the service request it was fetched with (in its metadata), its colour,
// visibility and opacity. Pictures made in this page (a GeoTIFF's or a
// coverage's blob: address) die with it, so they are kept as their corners
// only and drawn again from their file or request when the project opens.
// A local source is kept by its absolute path and by its path relative to the
// project's folder, so that a project moved with its data finds it again. A
// layer whose features hold edits not written to its file is marked, so that
// it comes back with them rather than with the file's features.
// Projects of earlier versions (a name and layers, no mark) still open.

import type { FeatureCollection } from 'geojson';
import { holdsEditsNotInSource, WCS_COVERAGE_KIND, type LayerDisplay, type UserLayer } from '../layers/model';
import type { NotifyOptions } from '../notifications/store';
import type { MapViewState } from '../layers/mapView';
import { invoke, isNativeShell } from '../native/bridge';
import { bytesOf, isAbsoluteLocalPath, isMissingFileError, readLocalText } from '../native/localFiles';
import { connectionLabel } from '../credentials/connectionLabel';
import { mbtilesFileOf } from '../mbtiles/browserMbtiles';
import { pathFromProject, pathInProject } from './projectPaths';

export interface ProjectLayer {
  name: string;
  data: FeatureCollection;
  display?: LayerDisplay;
  sourcePath?: string;
  /** The source's path from the project's folder, "/" between parts; kept where the project was saved with a path. */
  sourceRelativePath?: string;
  visible?: boolean;
  opacity?: number;
  color?: string;
  metadata?: Record<string, unknown>;
  /** The features hold edits that were not written to the source file. */
  editsNotInSource?: boolean;
  /** With edits not in the source file: the digest of the features the file read as when they were made. */
  sourceDigest?: string;
}

export interface Project {
  name: string;
  layers: ProjectLayer[];
  view?: MapViewState;
}

/** Written at the top of every project, so a project is told from any other JSON file. */
export const PROJECT_FORMAT = 'quillmor-project';
export const PROJECT_VERSION = 2;

/** A project URL's announced length above this is refused. */
export const PROJECT_TEXT_CAP = 26_214_400;

/**
 * A project file on this computer above this is refused, by every way it is
 * opened (the open dialog, recent projects, drops, the Files panel): the
 * shell's own limit for reading a local file, far above what Save writes.
 */
export const LOCAL_PROJECT_FILE_CAP = 1_073_741_824;

/** An image that stands for a picture not drawn again yet: one transparent pixel. */
export const PENDING_PICTURE =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

/** A project text that cannot be opened as a project; its message is said to the person. */
export class ProjectFormatError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'ProjectFormatError';
  }
}

const TRUNCATED = 'This project file is incomplete or damaged, so it could not be opened. It may have been cut short while it was written or copied.';
const NOT_A_PROJECT = 'This file is not a Quillmor project.';
const GEOJSON_NOT_A_PROJECT = 'This file is GeoJSON, not a Quillmor project. Add it to the map as a vector file instead.';

function isFeatureCollection(value: unknown): value is FeatureCollection {
  const v = value as { type?: unknown; features?: unknown } | null;
  return !!v && v.type === 'FeatureCollection' && Array.isArray(v.features);
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  !!value && typeof value === 'object' && !Array.isArray(value);

const DISPLAY_KINDS = ['mbtiles', 'image', 'web-tiles', 'vector-tiles'];

// Hex colours and the CSS colour functions and names the map accepts.
const COLOUR = /^(#[0-9a-f]{3,8}|(rgb|hsl)a?\([\d\s.,%]+\)|[a-z]{3,20})$/i;

/** The metadata key under which this page holds an editable layer's connection: meaningless in another page. */
const PAGE_CONNECTION_KEY = 'postgisConnectionKey';

/** The file name of a path, without its project extension. */
export function projectNameOf(path: string): string {
  const file = path.split(/[\\/]/).pop() ?? path;
  return file.replace(/\.quillmor(\.json)?$/i, '');
}

/** Whether an image address lives only as long as the page that made it. */
const isPageAddress = (url: unknown) => typeof url !== 'string' || /^(blob|data):/i.test(url);

/** The WCS GetCoverage request a coverage layer's picture is fetched again with; null for other layers. */
export function coverageUrlOf(layer: UserLayer): string | null {
  const url = layer.metadata?.sourceKind === WCS_COVERAGE_KIND ? layer.metadata.coverageUrl : undefined;
  return typeof url === 'string' && /^https?:\/\//i.test(url) ? url : null;
}

/**
 * Layers a saved project cannot draw again: pictures made in this page (a
 * processing result added to the map only) with neither a file nor a request
 * to make them from.
 */
export function layersNotKept(layers: readonly UserLayer[]): string[] {
  return layers
    .filter((layer) => layer.display?.kind === 'image' && isPageAddress(layer.display.url) && !layer.sourcePath && !coverageUrlOf(layer))
    .map((layer) => layer.name);
}

/** What saving says about the layers a reopened project will not show; null when every layer comes back. */
export function notKeptWarning(names: readonly string[]): { message: string; detail: string; options: NotifyOptions } | null {
  if (!names.length) return null;
  return {
    message:
      names.length === 1 ? '1 layer will not come back when the project is reopened' : `${names.length} layers will not come back when the project is reopened`,
    detail: `Their pictures were made in this session and the project keeps no file to draw them from: ${names.join(', ')}. To keep one, run its tool again with "Save as…" to save the result beside the project, then save the project.`,
    options: { sticky: true, dedupeKey: `layers-not-kept:${names.join('\n')}` },
  };
}

/** Layer metadata as a project keeps it: no page-held keys, connection labels with their secrets masked. */
function keptMetadata(metadata: Record<string, unknown>): Record<string, unknown> {
  const kept: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(metadata)) {
    if (key === PAGE_CONNECTION_KEY) continue;
    kept[key] = key === 'postgisConnectionLabel' && typeof value === 'string' ? connectionLabel(value) : value;
  }
  return kept;
}

function displayOf(raw: unknown): LayerDisplay | undefined {
  if (!isRecord(raw) || !DISPLAY_KINDS.includes(String(raw.kind))) return undefined;
  if (raw.kind !== 'image') return raw as unknown as LayerDisplay;
  if (!Array.isArray(raw.coordinates) || raw.coordinates.length !== 4) return undefined;
  // A picture of an earlier page is drawn again from its source; until then nothing shows.
  return { ...(raw as unknown as LayerDisplay & { kind: 'image' }), url: isPageAddress(raw.url) ? PENDING_PICTURE : String(raw.url) };
}

/** A saved source path; one written relative to the project's folder names the file there. */
function sourceAt(source: string, projectPath: string): string {
  return isAbsoluteLocalPath(source) ? source : (pathInProject(projectPath, source) ?? source);
}

function layerOf(raw: Record<string, unknown>, projectPath: string): ProjectLayer | null {
  const display = displayOf(raw.display);
  if (!isFeatureCollection(raw.data) && !display) return null;
  const layer: ProjectLayer = {
    name: typeof raw.name === 'string' ? raw.name : 'Layer',
    data: isFeatureCollection(raw.data) ? raw.data : { type: 'FeatureCollection', features: [] },
  };
  if (display) layer.display = display;
  if (typeof raw.sourcePath === 'string' && raw.sourcePath) layer.sourcePath = sourceAt(raw.sourcePath, projectPath);
  if (typeof raw.sourceRelativePath === 'string' && raw.sourceRelativePath) layer.sourceRelativePath = raw.sourceRelativePath;
  if (typeof raw.visible === 'boolean') layer.visible = raw.visible;
  if (typeof raw.opacity === 'number' && raw.opacity >= 0 && raw.opacity <= 1) layer.opacity = raw.opacity;
  if (typeof raw.color === 'string' && COLOUR.test(raw.color)) layer.color = raw.color;
  if (isRecord(raw.metadata)) layer.metadata = keptMetadata(raw.metadata);
  if (raw.editsNotInSource === true && layer.sourcePath && !display) {
    layer.editsNotInSource = true;
    if (typeof raw.sourceDigest === 'string' && /^[0-9a-f]{32}$/.test(raw.sourceDigest)) layer.sourceDigest = raw.sourceDigest;
  }
  return layer;
}

function viewOf(raw: unknown): MapViewState | undefined {
  if (!isRecord(raw) || !Array.isArray(raw.center) || raw.center.length !== 2) return undefined;
  const [lon, lat] = raw.center as unknown[];
  const { zoom, bearing, pitch } = raw;
  const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
  if (!finite(lon) || !finite(lat) || !finite(zoom) || Math.abs(lon) > 180 || Math.abs(lat) > 90 || zoom < 0 || zoom > 24)
    return undefined;
  const view: MapViewState = { center: [lon, lat], zoom };
  if (finite(bearing)) view.bearing = bearing;
  if (finite(pitch) && pitch >= 0 && pitch <= 85) view.pitch = pitch;
  return view;
}

/** The JSON value of a project text; a text that is not JSON fails with a sentence. */
function projectValue(text: string): Record<string, unknown> {
  let value: unknown;
  try {
    // Editors on some systems start UTF-8 files with a byte-order mark.
    value = JSON.parse(text.replace(/^\uFEFF/, ''));
  } catch {
    throw new ProjectFormatError(TRUNCATED);
  }
  if (!isRecord(value)) throw new ProjectFormatError(NOT_A_PROJECT);
  const { format } = value;
  // Earlier projects carry no mark but always a layer list; anything else is some other JSON file.
  if (format !== undefined ? format !== PROJECT_FORMAT : !Array.isArray(value.layers)) {
    const geojson = ['FeatureCollection', 'Feature', 'GeometryCollection'].includes(String(value.type));
    throw new ProjectFormatError(geojson ? GEOJSON_NOT_A_PROJECT : NOT_A_PROJECT);
  }
  return value;
}

export function parseProject(text: string, path: string): Project {
  const value = projectValue(text);
  const layers = Array.isArray(value.layers)
    ? value.layers.flatMap((layer: unknown) => {
        const kept = isRecord(layer) ? layerOf(layer, path) : null;
        return kept ? [kept] : [];
      })
    : [];
  const project: Project = { name: typeof value.name === 'string' && value.name ? value.name : projectNameOf(path), layers };
  const view = viewOf(value.view);
  if (view) project.view = view;
  return project;
}

function savedDisplay(display: LayerDisplay): LayerDisplay | Omit<LayerDisplay & { kind: 'image' }, 'url'> {
  if (display.kind !== 'image' || !isPageAddress(display.url)) return display;
  const { url: _pageOnly, ...kept } = display;
  return kept;
}

/**
 * The project text of a workspace: its name, map view and layers, indented
 * with two spaces. Saved to `projectPath`, each local source also keeps its
 * path from the project's folder. A layer holding edits not in its file
 * keeps the digest of what its file read as then, from `sourceDigests` by
 * layer id.
 */
export function projectText(
  name: string,
  layers: readonly UserLayer[],
  view?: MapViewState | null,
  projectPath?: string | null,
  sourceDigests: ReadonlyMap<string, string> = new Map(),
): string {
  const saved = layers.map((layer) => {
    const entry: Record<string, unknown> = {
      name: layer.name,
      data: layer.display ? { type: 'FeatureCollection', features: [] } : layer.data,
    };
    if (layer.display) entry.display = savedDisplay(layer.display);
    if (layer.sourcePath) entry.sourcePath = layer.sourcePath;
    // An MBTiles layer names its file in its tile address.
    const source = layer.sourcePath ?? mbtilesFileOf(layer);
    const relative = source && projectPath ? pathFromProject(projectPath, source) : null;
    if (relative) entry.sourceRelativePath = relative;
    entry.color = layer.color;
    entry.visible = layer.visible;
    entry.opacity = layer.opacity;
    if (layer.metadata) entry.metadata = keptMetadata(layer.metadata);
    // Features edited but not written to their file: the project, not the file, holds them.
    if (!layer.display && layer.sourcePath && holdsEditsNotInSource(layer)) {
      entry.editsNotInSource = true;
      const digest = sourceDigests.get(layer.id);
      if (digest) entry.sourceDigest = digest;
    }
    return entry;
  });
  return JSON.stringify({ format: PROJECT_FORMAT, version: PROJECT_VERSION, name, ...(view ? { view } : {}), layers: saved }, null, 2);
}

/** What a failed save says: which file, why, and what the person can do. */
export const notSaved = (path: string, reason: string) =>
  `Could not save the project to "${path}": ${reason}. Check that you may write to that folder and file, or use Save As… to save the project somewhere else.`;

/** A project file that no longer exists. */
export class RecentProjectGoneError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'RecentProjectGoneError';
  }
}

const isUrl = (path: string) => /^https?:\/\//i.test(path);

async function fetchProjectText(url: string, signal?: AbortSignal): Promise<string> {
  const response = await fetch(url, { headers: { Accept: 'application/json, text/plain;q=0.9, */*;q=0.8' }, signal });
  if (!response.ok) {
    const message = `Could not load project URL: HTTP ${response.status} ${response.statusText}`.trimEnd();
    throw response.status === 404 || response.status === 410 ? new RecentProjectGoneError(message) : new Error(message);
  }
  const length = Number(response.headers.get('Content-Length') ?? '');
  if (Number.isFinite(length) && length > PROJECT_TEXT_CAP) throw new Error('Project file is too large to load (over 25 MB).');
  const type = response.headers.get('Content-Type') ?? '';
  if (/html/i.test(type))
    throw new Error(`Unexpected content type "${type}" - the URL does not appear to be a project file.`);
  return response.text();
}

/**
 * A project's text by path or http(s) URL: URLs through the page's fetch,
 * local paths through the shell (a missing file becomes RecentProjectGoneError).
 */
export async function readProjectText(path: string, signal?: AbortSignal): Promise<string> {
  if (isUrl(path)) return fetchProjectText(path, signal);
  if (!isNativeShell()) throw new Error('Recent local projects can only be reopened in Quillmor Desktop.');
  try {
    if (/^content:\/\//i.test(path)) return await readLocalText(path);
    // The text arrives as a raw body of UTF-8 (a string is taken too).
    const answer = await invoke<unknown>('read_project_file', { path });
    return typeof answer === 'string' ? answer : new TextDecoder('utf-8', { fatal: true }).decode(bytesOf(answer));
  } catch (error) {
    if (isMissingFileError(error))
      throw new RecentProjectGoneError(`Project file no longer exists: ${path}`);
    throw error;
  }
}

/** Reads and parses a project by path or URL. */
export async function readNativeProject(path: string, signal?: AbortSignal): Promise<Project> {
  return parseProject(await readProjectText(path, signal), path);
}
