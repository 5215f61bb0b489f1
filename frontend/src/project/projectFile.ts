// The project file as this version of the page keeps it: a name and its
// layers, top of the map first. Each layer keeps its features (a GeoJSON
// FeatureCollection), how it is drawn when it is not drawn from features,
// the local file it came from, and its visibility and opacity.

import type { FeatureCollection } from 'geojson';
import type { LayerDisplay, UserLayer } from '../layers/model';
import { invoke, isNativeShell } from '../native/bridge';
import { isMissingFileError, readLocalText } from '../native/localFiles';

export interface ProjectLayer {
  name: string;
  data: FeatureCollection;
  display?: LayerDisplay;
  sourcePath?: string;
  visible?: boolean;
  opacity?: number;
}

export interface Project {
  name: string;
  layers: ProjectLayer[];
}

/** A project text, or a project URL's announced length, above this is refused. */
export const PROJECT_TEXT_CAP = 26_214_400;

function isFeatureCollection(value: unknown): value is FeatureCollection {
  const v = value as { type?: unknown; features?: unknown } | null;
  return !!v && v.type === 'FeatureCollection' && Array.isArray(v.features);
}

const DISPLAY_KINDS = ['mbtiles', 'image', 'web-tiles', 'vector-tiles'];

/** The file name of a path, without its project extension. */
export function projectNameOf(path: string): string {
  const file = path.split(/[\\/]/).pop() ?? path;
  return file.replace(/\.quillmor(\.json)?$/i, '');
}

function layerOf(raw: Record<string, unknown>): ProjectLayer | null {
  const display = raw.display as { kind?: unknown } | undefined;
  const hasDisplay = !!display && typeof display === 'object' && DISPLAY_KINDS.includes(String(display.kind));
  if (!isFeatureCollection(raw.data) && !hasDisplay) return null;
  const layer: ProjectLayer = {
    name: typeof raw.name === 'string' ? raw.name : 'Layer',
    data: isFeatureCollection(raw.data) ? raw.data : { type: 'FeatureCollection', features: [] },
  };
  if (hasDisplay) layer.display = display as LayerDisplay;
  if (typeof raw.sourcePath === 'string' && raw.sourcePath) layer.sourcePath = raw.sourcePath;
  if (typeof raw.visible === 'boolean') layer.visible = raw.visible;
  if (typeof raw.opacity === 'number' && raw.opacity >= 0 && raw.opacity <= 1) layer.opacity = raw.opacity;
  return layer;
}

export function parseProject(text: string, path: string): Project {
  const value = JSON.parse(text) as { name?: unknown; layers?: unknown };
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw new Error('The file is not a Quillmor project.');
  const layers = Array.isArray(value.layers)
    ? value.layers.flatMap((layer: unknown) => {
        const kept = layer && typeof layer === 'object' ? layerOf(layer as Record<string, unknown>) : null;
        return kept ? [kept] : [];
      })
    : [];
  return { name: typeof value.name === 'string' && value.name ? value.name : projectNameOf(path), layers };
}

/** The project text of a workspace: its name and layers, indented with two spaces. */
export function projectText(name: string, layers: readonly UserLayer[]): string {
  const saved = layers.map((layer) => {
    const entry: ProjectLayer = { name: layer.name, data: layer.display ? { type: 'FeatureCollection', features: [] } : layer.data };
    if (layer.display) entry.display = layer.display;
    if (layer.sourcePath) entry.sourcePath = layer.sourcePath;
    entry.visible = layer.visible;
    entry.opacity = layer.opacity;
    return entry;
  });
  return JSON.stringify({ name, layers: saved }, null, 2);
}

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
    return await invoke<string>('read_project_file', { path });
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
