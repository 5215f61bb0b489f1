// The plugin blocklist of the plugin registry, loaded once per page, with a
// copy in browser storage for when the registry cannot be reached.
import { logFailure } from '../log';

export interface BlocklistEntry {
  id: string;
  reason: string;
  bundleSha256?: string;
}
export type Blocklist = readonly BlocklistEntry[];

export const BLOCKLIST_STORAGE_KEY = 'quillmor.pluginBlocklist';
const MAX_ENTRIES = 5000;
/** This build ships no registry of its own: only a policy's registryUrl names one. */
export const DEFAULT_REGISTRY_URL = '';

export function parseBlocklist(value: unknown): BlocklistEntry[] {
  const list = Array.isArray(value) ? value : (value as { blocklist?: unknown } | null)?.blocklist;
  if (!Array.isArray(list)) return [];
  const entries: BlocklistEntry[] = [];
  for (const raw of list.slice(0, MAX_ENTRIES)) {
    const item = raw as { id?: unknown; reason?: unknown; bundleSha256?: unknown } | null;
    const id = typeof item?.id === 'string' ? item.id.trim() : '';
    if (id === '' || id.length > 128) continue;
    const reason = typeof item?.reason === 'string' && item.reason.trim() !== '' ? item.reason.trim() : 'No reason given.';
    if (reason.length > 300) continue;
    const digest = item?.bundleSha256;
    if (digest !== undefined && (typeof digest !== 'string' || !/^[0-9a-f]{64}$/.test(digest))) continue;
    entries.push({ id, reason, ...(typeof digest === 'string' ? { bundleSha256: digest } : {}) });
  }
  return entries;
}

let loading: Promise<Blocklist> | null = null;

function stored(): Blocklist {
  try {
    return parseBlocklist(JSON.parse(localStorage.getItem(BLOCKLIST_STORAGE_KEY) ?? '[]'));
  } catch {
    return [];
  }
}

/** The blocklist of this page load. */
export function loadBlocklist(registryUrl: string | undefined): Promise<Blocklist> {
  loading ??= (async () => {
    const url = registryUrl ?? DEFAULT_REGISTRY_URL;
    if (!url) return stored();
    try {
      const response = await fetch(new URL('blocklist.json', url.endsWith('/') ? url : `${url}/`), { cache: 'no-store' });
      if (!response.ok) throw new Error(`The plugin registry answered with status ${response.status}.`);
      const entries = parseBlocklist(await response.json());
      localStorage.setItem(BLOCKLIST_STORAGE_KEY, JSON.stringify(entries));
      return entries;
    } catch (error) {
      logFailure('Loading the plugin blocklist failed; using the saved copy', error);
      return stored();
    }
  })();
  return loading;
}

/** Tests only. */
export function resetBlocklist(): void {
  loading = null;
}
