// Reads a plugin archive in the page before it is installed, so the policy and
// the blocklist can judge its id and digest first. The manifest is found by
// the same rules the native loader uses.
import { unzipSync } from 'fflate';
import { invoke } from '../native/bridge';
import { bundleDigest } from './bundle';

export interface ArchivePlugin {
  id: string;
  digest: string;
}

const isPlainName = (name: string) =>
  !/^[/\\]/.test(name) && !name.includes(':') && !name.replace(/\\/g, '/').split('/').includes('..');

/** The manifest entry: "plugin.json" at the root, else the shallowest ".../plugin.json" outside __MACOSX/. */
export function locateManifest(names: string[]): string | null {
  if (names.includes('plugin.json')) return 'plugin.json';
  const candidates = names
    .filter((n) => n.endsWith('/plugin.json') && !n.startsWith('__MACOSX/') && isPlainName(n))
    .map((name) => ({ name, depth: name.split('/').length - 1 }))
    .sort((a, b) => a.depth - b.depth || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  return candidates[0]?.name ?? null;
}

export async function readArchivePlugin(path: string): Promise<ArchivePlugin> {
  const answer = await invoke<ArrayBuffer | number[]>('plugin:fs|read_file', { path });
  const bytes = answer instanceof ArrayBuffer ? new Uint8Array(answer) : Uint8Array.from(answer);
  const files = unzipSync(bytes);
  const manifestName = locateManifest(Object.keys(files));
  if (!manifestName) throw new Error('Plugin archive is missing a plugin.json.');
  const prefix = manifestName.slice(0, -'plugin.json'.length);
  const decoder = new TextDecoder();
  const manifest = JSON.parse(decoder.decode(files[manifestName])) as { id?: unknown; entry?: unknown; style?: unknown };
  const text = (name: unknown) => (typeof name === 'string' && files[prefix + name] ? decoder.decode(files[prefix + name]) : null);
  return {
    id: typeof manifest.id === 'string' ? manifest.id : '',
    digest: await bundleDigest(text(manifest.entry) ?? '', text(manifest.style)),
  };
}
