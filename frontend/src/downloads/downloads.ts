// The downloads a person started from the Downloads panel: each runs natively
// with progress into a picked folder or a file chosen in the save dialog, and
// can be cancelled. The list lives outside the component tree so that a
// download keeps running while the panel is closed.
import { errorMessage } from '../log';
import { fileNameOf } from '../native/localFiles';
import { downloadRemoteFile, pickDownloadFolder, type PickedFolder } from '../native/pluginNetwork';

export type DownloadState = 'running' | 'done' | 'failed' | 'cancelled';

export interface DownloadEntry {
  id: number;
  url: string;
  fileName: string;
  state: DownloadState;
  received: number;
  total: number | null;
  /** Bytes per second over the download so far. */
  rate: number;
  path: string | null;
  error: string | null;
}

type Listener = (entries: readonly DownloadEntry[]) => void;

let entries: readonly DownloadEntry[] = [];
let nextId = 1;
let folder: PickedFolder | null = null;
const controllers = new Map<number, AbortController>();
const listeners = new Set<Listener>();

function publish(next: readonly DownloadEntry[]): void {
  entries = next;
  for (const listener of listeners) listener(entries);
}

function update(id: number, change: Partial<DownloadEntry>): void {
  publish(entries.map((entry) => (entry.id === id ? { ...entry, ...change } : entry)));
}

export function currentDownloads(): readonly DownloadEntry[] {
  return entries;
}

export function subscribeDownloads(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function downloadFolder(): PickedFolder | null {
  return folder;
}

/** Asks for the folder downloads go into; keeps the previous one when the picker is cancelled. */
export async function chooseDownloadFolder(): Promise<PickedFolder | null> {
  const picked = await pickDownloadFolder();
  if (picked) folder = picked;
  return folder;
}

// What a service's format parameter asks for, as a file extension.
const FORMAT_EXTENSIONS: [RegExp, string][] = [
  [/geo\+?json/i, 'geojson'],
  [/json/i, 'json'],
  [/csv/i, 'csv'],
  [/kml/i, 'kml'],
  [/gml|xml/i, 'gml'],
  [/zip|shape/i, 'zip'],
  [/gpkg|geopackage/i, 'gpkg'],
  [/tiff?\b/i, 'tif'],
  [/png/i, 'png'],
  [/jpe?g/i, 'jpg'],
  [/html/i, 'html'],
];
const FORMAT_KEYS = ['f', 'format', 'outputformat', 'output_format'];
// The layer a service request names, a better name than the service's program ("mapserv").
const LAYER_KEYS = ['typename', 'typenames', 'layers', 'coverageid', 'identifier', 'collection'];

/**
 * The file name a download asks for before its answer is known (the
 * server's Content-Disposition name wins in a picked folder): the
 * address's last path segment, or for a service request the layer it asks
 * for, with the extension of the format it asks for when it has none.
 */
export function suggestedName(url: string): string {
  let address: URL;
  try {
    address = new URL(url);
  } catch {
    return 'download';
  }
  const query = new Map([...address.searchParams].map(([key, value]) => [key.toLowerCase(), value]));
  const segments = address.pathname.split('/').filter(Boolean);
  let last = '';
  try {
    last = decodeURIComponent(segments.pop() ?? '');
  } catch {
    last = '';
  }
  // A collection's items are named after the collection ("…/collections/roads/items").
  if (last === 'items' && segments.length >= 2 && segments[segments.length - 2] === 'collections') last = segments[segments.length - 1];
  const layer = LAYER_KEYS.map((key) => query.get(key)).find((value) => value && value.trim());
  let name = (layer && !/\.[a-z0-9]{2,5}$/i.test(last) ? layer.split(',')[0].replace(/^.*:/, '') : last).trim() || 'download';
  const format = FORMAT_KEYS.map((key) => query.get(key)).find((value) => value && value.trim());
  const extension = format && FORMAT_EXTENSIONS.find(([pattern]) => pattern.test(format))?.[1];
  if (extension && !/\.[a-z0-9]{2,5}$/i.test(name)) name = `${name}.${extension}`;
  return name;
}

/**
 * Starts a download into the picked folder, or through the save dialog when
 * no folder was picked. Resolves once it has ended, whichever way.
 */
export async function startDownload(url: string, fileName = suggestedName(url)): Promise<void> {
  const address = url.trim();
  if (!/^https?:\/\//i.test(address)) throw new Error('Enter an http or https address.');
  const id = nextId++;
  const controller = new AbortController();
  controllers.set(id, controller);
  publish([
    { id, url: address, fileName, state: 'running', received: 0, total: null, rate: 0, path: null, error: null },
    ...entries,
  ]);
  const started = performance.now();
  try {
    const result = await downloadRemoteFile(address, {
      ...(folder ? { target: 'folder' as const, folderId: folder.id } : { target: 'save' as const }),
      fileName,
      signal: controller.signal,
      onProgress: (received, total) => {
        const seconds = (performance.now() - started) / 1000;
        update(id, { received, total, rate: seconds > 0 ? received / seconds : 0 });
      },
    });
    // A save dialog the person cancelled leaves nothing to list.
    if (result === null) publish(entries.filter((entry) => entry.id !== id));
    // A picked folder's file takes the name the server gave it.
    else update(id, { state: 'done', path: result.path, received: result.size, ...(result.path ? { fileName: fileNameOf(result.path) } : {}) });
  } catch (error) {
    if (controller.signal.aborted) update(id, { state: 'cancelled' });
    else update(id, { state: 'failed', error: errorMessage(error) });
  } finally {
    controllers.delete(id);
  }
}

export function cancelDownload(id: number): void {
  controllers.get(id)?.abort();
}

/** Finished, failed and cancelled entries leave the list. */
export function clearFinishedDownloads(): void {
  publish(entries.filter((entry) => entry.state === 'running'));
}

/** "12.5 MB" style sizes. */
export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}
