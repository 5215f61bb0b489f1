// Saved PostGIS connections: the last ten PostgreSQL connection strings the
// user connected with, most recent first. Inside the desktop shell each
// string is a keyring item "postgres.connection.{id}" and local storage holds
// only the list of ids; in a browser the strings stay in local storage.
//
// For the PostGIS feature: savedPostgresConnections() lists them,
// rememberPostgresConnection() is called after a successful connect, and
// forgetPostgresConnection() when the user removes one. Every change sends
// the window event "quillmor:postgres-connections-changed".

import { readLocal, readLocalJson, writeLocal } from './localStore';
import { deleteAccount, location, queueChanges, reportLasting, writeOne } from './store';

export const INDEX_KEY = 'quillmor.postgres.connectionIds';
export const PENDING_DELETIONS_KEY = 'quillmor.postgres.pendingDeletionIds';
export const LEGACY_KEY = 'quillmor.postgres.connectionStrings';
export const CHANGED_EVENT = 'quillmor:postgres-connections-changed';
const MAX_SAVED = 10;
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;
const INDEX_MALFORMED = 'The saved PostGIS connection index is malformed.';
const PENDING_MALFORMED = 'The pending PostGIS credential deletions list is malformed.';
const UPDATE_FAILED = 'The saved PostgreSQL connection list could not be updated.';
const MISSING = 'A saved PostGIS connection could not be restored from your system keychain.';
const FULL_OF_UNREAD =
  'The PostGIS connection was not saved: the list of ten is full of saved connections your system keychain did not hand over at start-up.';

export interface SavedConnection {
  id: string;
  connectionString: string;
}

let saved: SavedConnection[] = [];
// The ids as the index holds them, most recent first: the saved connections'
// ids and those whose account the start-up read did not answer. A change
// adds or removes only the ids the user touched; the others stay listed, so
// their keyring items are never left behind without an entry.
let index: string[] = [];
let sync = false;

export const postgresAccount = (id: string) => `postgres.connection.${id}`;

function changed(): void {
  window.dispatchEvent(new Event(CHANGED_EVENT));
}

function readIndex(): string[] | null {
  const value = readLocalJson(INDEX_KEY, INDEX_MALFORMED);
  if (value === undefined) return null;
  const ok =
    Array.isArray(value) &&
    value.length <= MAX_SAVED &&
    value.every((id) => typeof id === 'string' && UUID_V4.test(id)) &&
    new Set(value).size === value.length;
  if (!ok) throw new Error(INDEX_MALFORMED);
  return value as string[];
}

function readPendingDeletions(): string[] {
  const value = readLocalJson(PENDING_DELETIONS_KEY, PENDING_MALFORMED);
  if (value === undefined) return [];
  if (!Array.isArray(value) || !value.every((id) => typeof id === 'string' && UUID_V4.test(id)))
    throw new Error(PENDING_MALFORMED);
  return value as string[];
}

function writePendingDeletions(ids: string[]): void {
  writeLocal(PENDING_DELETIONS_KEY, ids.length ? JSON.stringify(ids) : null);
}

/** The browser's list, and the list an older page kept before the keyring. */
function readLegacy(): string[] | null {
  const raw = readLocal(LEGACY_KEY);
  if (raw === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!Array.isArray(value)) return null;
  return [...new Set(value.filter((item): item is string => typeof item === 'string'))];
}

const withNewIds = (strings: string[]) =>
  strings.slice(0, MAX_SAVED).map((connectionString) => ({ id: crypto.randomUUID(), connectionString }));

function accountMap(list: SavedConnection[]): Record<string, string> {
  return Object.fromEntries(list.map((c) => [postgresAccount(c.id), c.connectionString]));
}

const writeIndex = (ids: string[]) => writeLocal(INDEX_KEY, JSON.stringify(ids));

function setSaved(list: SavedConnection[], ids: string[] = list.map((c) => c.id)): void {
  saved = list;
  index = ids;
}

export function savedPostgresConnections(): string[] {
  return saved.map((c) => c.connectionString);
}

export function savedPostgresEntries(): readonly SavedConnection[] {
  return saved;
}

/** The accounts of the index, for the start-up read; a malformed index throws. */
export function postgresStartupAccounts(): string[] {
  return (readIndex() ?? []).map(postgresAccount);
}

/** In a browser: the list from local storage. */
export function loadBrowserPostgresConnections(): void {
  setSaved(withNewIds(readLegacy() ?? []));
  changed();
}

/** Keyring unusable for this family: the legacy list in memory, nothing written. */
export function fallBackPostgresConnections(): void {
  sync = false;
  setSaved(withNewIds(readLegacy() ?? []));
  changed();
}

/**
 * Start-up restore. `answer` is the keyring's answer (null when the read
 * failed); `indexUsable` is false when the index did not parse.
 */
export async function restorePostgresConnections(answer: Record<string, string> | null, indexUsable: boolean): Promise<void> {
  if (answer === null || !indexUsable) return fallBackPostgresConnections();
  // A first start with the keyring has no index yet: that is an empty one.
  const ids = readIndex() ?? [];
  const legacy = readLegacy();
  const stored = (id: string) => answer[postgresAccount(id)];
  if (legacy === null) {
    // The index stays as it is: an account the keyring did not hand over
    // this time (a keyring that lost or hid it) is not forgotten by a start.
    setSaved(ids.filter((id) => stored(id) !== undefined).map((id) => ({ id, connectionString: stored(id) })), ids);
    sync = true;
    if (saved.length < index.length) reportLasting(new Error(MISSING));
    changed();
    return;
  }
  // Move the legacy list into the keyring, reusing the ids it already has.
  const unassigned = new Set(ids);
  const migrated = legacy.slice(0, MAX_SAVED).map((connectionString) => {
    let id = ids.find((candidate) => unassigned.has(candidate) && stored(candidate) === connectionString);
    id ??= ids.find((candidate) => unassigned.has(candidate) && stored(candidate) === undefined);
    id ??= crypto.randomUUID();
    unassigned.delete(id);
    return { id, connectionString };
  });
  setSaved(migrated);
  try {
    writeIndex(index);
    for (const connection of migrated)
      if (stored(connection.id) !== connection.connectionString)
        await writeOne(postgresAccount(connection.id), connection.connectionString);
    for (const id of unassigned) if (stored(id) !== undefined) await writeOne(postgresAccount(id), '');
    writeLocal(LEGACY_KEY, null);
    sync = true;
  } catch (error) {
    reportLasting(error);
    sync = false;
  }
  changed();
}

/**
 * Moves the string to the front of the list (adding it), keeping ten ids.
 * Ids the keyring did not hand over at start count toward the ten but are
 * never dropped: the oldest connection the user has goes instead. When all
 * the others are such ids, the new connection is not saved.
 */
export function rememberPostgresConnection(connectionString: string): void {
  const previous = saved;
  const existing = previous.find((c) => c.connectionString === connectionString);
  const first = existing ?? { id: crypto.randomUUID(), connectionString };
  let list = [first, ...previous.filter((c) => c !== existing)];
  let ids = [first.id, ...index.filter((id) => id !== first.id)];
  while (ids.length > MAX_SAVED) {
    const oldest = list.length > 1 ? list[list.length - 1] : undefined;
    if (!oldest) {
      reportLasting(new Error(FULL_OF_UNREAD));
      return;
    }
    list = list.slice(0, -1);
    ids = ids.filter((id) => id !== oldest.id);
  }
  setSaved(list, ids);
  if (location() === 'browser') {
    try {
      writeLocal(LEGACY_KEY, JSON.stringify(savedPostgresConnections()));
    } catch (error) {
      console.warn('[Quillmor] Could not save the PostGIS connection list:', error);
    }
  } else if (sync) {
    try {
      writeIndex(index);
      void queueChanges(accountMap(previous), accountMap(saved));
    } catch (error) {
      reportLasting(error);
      sync = false;
    }
  }
  changed();
}

async function deletePending(id: string): Promise<boolean> {
  const deleted = await deleteAccount(postgresAccount(id));
  if (deleted) {
    try {
      writePendingDeletions(readPendingDeletions().filter((pending) => pending !== id));
    } catch {
      // Left on the list; the next start deletes it again, which is harmless.
    }
  }
  return deleted;
}

/**
 * Removes a saved connection. Answers the new list and whether its stored
 * string was deleted from the keyring.
 */
export function forgetPostgresConnection(connectionString: string): { list: string[]; deleted: Promise<boolean> } {
  const target = saved.find((c) => c.connectionString === connectionString);
  const remaining = saved.filter((c) => c !== target);
  if (location() === 'browser') {
    setSaved(remaining);
    writeLocal(LEGACY_KEY, JSON.stringify(savedPostgresConnections()));
    changed();
    return { list: savedPostgresConnections(), deleted: Promise.resolve(true) };
  }
  if (!sync) throw new Error(UPDATE_FAILED);
  if (!target) return { list: savedPostgresConnections(), deleted: Promise.resolve(true) };
  let others: string[];
  const ids = index.filter((id) => id !== target.id);
  try {
    others = readPendingDeletions();
    writePendingDeletions([...new Set([...others, target.id])]);
    writeIndex(ids);
  } catch {
    throw new Error(UPDATE_FAILED);
  }
  setSaved(remaining, ids);
  changed();
  for (const id of others) if (id !== target.id) void deletePending(id);
  return { list: savedPostgresConnections(), deleted: deletePending(target.id) };
}

/** Start-up: the pending deletions list must parse. */
export function checkPendingPostgresDeletions(): void {
  readPendingDeletions();
}

/** After the restore: deletes what an earlier run could not. */
export async function retryPendingPostgresDeletions(): Promise<void> {
  let pending: string[];
  try {
    pending = readPendingDeletions();
  } catch (error) {
    reportLasting(error);
    return;
  }
  // An id still indexed keeps its account, whether or not it was read.
  const kept = new Set(index);
  for (const id of pending) if (!kept.has(id)) await deletePending(id);
}

export function resetPostgresConnectionsForTests(): void {
  setSaved([]);
  sync = false;
}
