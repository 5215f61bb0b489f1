// What the file browser shows of a folder: folders first, then files, each
// by name; the way into a subfolder and back up, never above the folder the
// user picked; and no more rows than a list can show without slowing the page.

import { droppedKind } from '../localData/droppedFiles';

/** An entry as the file-system plugin's folder listing gives it. */
export interface FolderEntry {
  name: string;
  isDirectory?: boolean;
  isFile?: boolean;
  isSymlink?: boolean;
}

export type EntryAction = 'open' | 'add' | 'none';

export interface ShownEntry {
  name: string;
  path: string;
  folder: boolean;
  link: boolean;
  /** Open a folder, add a file the workspace reads, or nothing. */
  action: EntryAction;
}

/** Rows shown at most; a longer listing says how many it holds and the filter narrows it. */
export const MAX_SHOWN_ENTRIES = 500;

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

/** Folders first, then the rest, each by name (case-blind, numbers by value; exact text breaks ties). */
export function sortEntries(entries: readonly FolderEntry[]): FolderEntry[] {
  return [...entries].sort((a, b) => {
    const folders = Number(!!b.isDirectory) - Number(!!a.isDirectory);
    if (folders) return folders;
    return collator.compare(a.name, b.name) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
  });
}

/** A plain entry name: one path component, never a way up or a separator. */
export function isPlainName(name: string): boolean {
  return name !== '' && name !== '.' && name !== '..' && !/[/\\\0]/.test(name);
}

export function childPath(folder: string, name: string): string {
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}

/**
 * The folder above `current`, or null at the picked folder `root` (or
 * anywhere not below it): the browser never leaves what the user picked.
 */
export function parentWithin(root: string, current: string): string | null {
  const base = root.endsWith('/') && root !== '/' ? root.slice(0, -1) : root;
  const prefix = base === '/' ? '/' : `${base}/`;
  if (current === base || !current.startsWith(prefix)) return null;
  const rest = current.slice(prefix.length).split('/');
  if (rest.some((part) => !isPlainName(part))) return null;
  return rest.length === 1 ? base : prefix + rest.slice(0, -1).join('/');
}

/** What the workspace does with a file of this name from the browser. */
function fileAction(name: string): EntryAction {
  return droppedKind(name) === 'other' ? 'none' : 'add';
}

/**
 * The rows for a listing: sorted, filtered by `filter` (case-blind part of
 * the name), at most `max`. Symbolic links are shown but neither opened nor
 * added: their target may lie outside the picked folder.
 */
export function shownEntries(
  folder: string,
  entries: readonly FolderEntry[],
  filter = '',
  max = MAX_SHOWN_ENTRIES,
): { rows: ShownEntry[]; matching: number; total: number } {
  const needle = filter.trim().toLowerCase();
  const plain = entries.filter((entry) => isPlainName(entry.name));
  const matching = sortEntries(needle ? plain.filter((e) => e.name.toLowerCase().includes(needle)) : plain);
  const rows = matching.slice(0, max).map((entry): ShownEntry => {
    const link = !!entry.isSymlink;
    const isFolder = !!entry.isDirectory;
    const action: EntryAction = link ? 'none' : isFolder ? 'open' : entry.isFile ? fileAction(entry.name) : 'none';
    return { name: entry.name, path: childPath(folder, entry.name), folder: isFolder, link, action };
  });
  return { rows, matching: matching.length, total: plain.length };
}
