// The project file as this version of the page keeps it: a name and its
// layers, each a named GeoJSON FeatureCollection.

import type { FeatureCollection } from 'geojson';
import { invoke } from '../native/bridge';

export interface ProjectLayer {
  name: string;
  data: FeatureCollection;
}

export interface Project {
  name: string;
  layers: ProjectLayer[];
}

function isFeatureCollection(value: unknown): value is FeatureCollection {
  const v = value as { type?: unknown; features?: unknown } | null;
  return !!v && v.type === 'FeatureCollection' && Array.isArray(v.features);
}

/** The file name of a path, without its project extension. */
export function projectNameOf(path: string): string {
  const file = path.split(/[\\/]/).pop() ?? path;
  return file.replace(/\.quillmor(\.json)?$/i, '');
}

export function parseProject(text: string, path: string): Project {
  const value = JSON.parse(text) as { name?: unknown; layers?: unknown };
  if (!value || typeof value !== 'object') throw new Error('The file is not a Quillmor project.');
  const layers = Array.isArray(value.layers)
    ? value.layers.flatMap((layer: { name?: unknown; data?: unknown }) =>
        layer && isFeatureCollection(layer.data)
          ? [{ name: typeof layer.name === 'string' ? layer.name : 'Layer', data: layer.data }]
          : [],
      )
    : [];
  return { name: typeof value.name === 'string' && value.name ? value.name : projectNameOf(path), layers };
}

/** A project file that no longer exists. */
export class RecentProjectGoneError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'RecentProjectGoneError';
  }
}

// The ways a read failure says the file is not there ("os error 2" is the
// native side's text for a missing file).
const MISSING_FILE = /no such file|os error 2|\benoent\b|cannot find the file|file not found|does not exist/i;

/** Reads and parses a local project through the shell. */
export async function readNativeProject(path: string): Promise<Project> {
  let text: string;
  try {
    text = await invoke<string>('read_project_file', { path });
  } catch (error) {
    if (MISSING_FILE.test(String(error instanceof Error ? error.message : error)))
      throw new RecentProjectGoneError(`Project file no longer exists: ${path}`);
    throw error;
  }
  return parseProject(text, path);
}
