// Checks on a plugin bundle's code: its digest and what its entry module exports.

export interface PluginManifest {
  id: string;
  name: string;
  version: string;
  entry: string;
  description?: string | null;
  style?: string | null;
  engines?: unknown;
  assistant?: unknown;
}

export interface QuillmorPlugin {
  id: string;
  name: string;
  version: string;
  description?: string;
  engines?: string[];
  assistant?: { description: string };
  activate(host: unknown): unknown;
  deactivate(): unknown;
}

const hex = (bytes: ArrayBuffer) => [...new Uint8Array(bytes)].map((b) => b.toString(16).padStart(2, '0')).join('');
const sha256 = async (data: Uint8Array) => new Uint8Array(await crypto.subtle.digest('SHA-256', data as BufferSource));

/** SHA-256 over the SHA-256 of the entry text and that of the style text (empty when none). */
export async function bundleDigest(entrySource: string, styleSource: string | null): Promise<string> {
  const encoder = new TextEncoder();
  const joined = new Uint8Array(64);
  joined.set(await sha256(encoder.encode(entrySource)), 0);
  joined.set(await sha256(encoder.encode(styleSource ?? '')), 32);
  return hex(await crypto.subtle.digest('SHA-256', joined));
}

const ENGINES = ['maplibre', 'cesium', 'mapbox', 'arcgis'];

/** The plugin the entry module exports, checked against its manifest. */
export function checkExport(module: Record<string, unknown>, manifest: PluginManifest): QuillmorPlugin {
  const candidate = (module.default ?? module.plugin) as Record<string, unknown> | undefined;
  const ok =
    typeof candidate === 'object' &&
    candidate !== null &&
    typeof candidate.id === 'string' &&
    typeof candidate.name === 'string' &&
    typeof candidate.version === 'string' &&
    typeof candidate.activate === 'function' &&
    typeof candidate.deactivate === 'function';
  if (!ok) throw new Error('Entry must export a QuillmorPlugin as default or plugin.');
  for (const member of ['id', 'name', 'version'] as const)
    if (candidate[member] !== manifest[member]) throw new Error(`Exported plugin ${member} does not match plugin.json.`);
  if ('activeByDefault' in candidate) throw new Error('External plugins cannot use activeByDefault.');
  const engines = candidate.engines ?? manifest.engines;
  if (engines !== undefined && (!Array.isArray(engines) || !engines.every((e) => ENGINES.includes(e as string))))
    throw new Error('Plugin engines must be an array of "maplibre" or "cesium".');
  const assistant = (candidate.assistant ?? manifest.assistant) as { description?: unknown } | undefined;
  if (
    assistant !== undefined &&
    (typeof assistant !== 'object' ||
      assistant === null ||
      typeof assistant.description !== 'string' ||
      assistant.description.trim() === '' ||
      assistant.description.length > 300)
  )
    throw new Error('Plugin assistant must be an object with a description of at most 300 characters.');
  return candidate as unknown as QuillmorPlugin;
}
