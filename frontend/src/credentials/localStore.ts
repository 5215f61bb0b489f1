// Local storage that may be missing or full: reads answer null, writes throw
// with a sentence the page can show.

export function readLocal(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeLocal(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch (error) {
    throw new Error(`Could not save "${key}" in the browser's storage: ${error instanceof Error ? error.message : String(error)}`);
  }
}

/** Writes `value` as JSON under `key`; answers whether it was written. */
export function tryWriteLocalJson(key: string, value: unknown): boolean {
  try {
    writeLocal(key, JSON.stringify(value));
    return true;
  } catch {
    return false;
  }
}

/** The parsed JSON under `key`, undefined when absent, or `malformed` thrown as an Error. */
export function readLocalJson(key: string, malformed: string): unknown {
  const raw = readLocal(key);
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw);
  } catch {
    throw new Error(malformed);
  }
}

/**
 * An index of keyring accounts kept in local storage: distinct names that
 * begin with `prefix` and pass `valid`. Absent: empty; anything else throws.
 */
export function readAccountIndex(key: string, prefix: string, valid: (name: string) => boolean, malformed: string): string[] {
  const value = readLocalJson(key, malformed);
  if (value === undefined) return [];
  const ok = (name: unknown) => typeof name === 'string' && name.startsWith(prefix) && valid(name);
  if (!Array.isArray(value) || !value.every(ok) || new Set(value).size !== value.length) throw new Error(malformed);
  return value as string[];
}
