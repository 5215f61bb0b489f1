// Secrets taken out of a project when it is saved locally: geocoding API keys
// ("project.geocoding.apiKey.{geocoderId}") and secret environment entries
// ("project.env.{name}"). Inside the desktop shell they go to the keyring and
// the saved project keeps empty values in their place; local storage lists
// the accounts in "quillmor.projectCredentials.accounts".
//
// For the project save: when projectCredentialsAvailable() is false, or
// storeProjectCredentials() answers false, the keys could not be kept safely
// and the user is asked whether to keep them in the file or strip them.

import { readAccountIndex, tryWriteLocalJson } from './localStore';
import { deleteAccount, hasPendingWrite, isValidAccount, location, queueChanges } from './store';

export const PROJECT_INDEX_KEY = 'quillmor.projectCredentials.accounts';
const MALFORMED = 'The saved project credential index is malformed.';

let values: Record<string, string> = {};
// The accounts as the index lists them, including those the start-up read
// did not answer: a change adds or removes only the accounts it touches.
let index: string[] = [];
let sync = false;

export const geocodingAccount = (geocoderId: string) => `project.geocoding.apiKey.${geocoderId}`;
export const projectEnvAccount = (name: string) => `project.env.${name}`;
const isProjectAccount = (name: unknown): name is string =>
  typeof name === 'string' && name.startsWith('project.') && isValidAccount(name);

function readIndex(): string[] {
  return readAccountIndex(PROJECT_INDEX_KEY, 'project.', isValidAccount, MALFORMED);
}

function writeIndex(next: string[]): boolean {
  if (!tryWriteLocalJson(PROJECT_INDEX_KEY, next)) return false;
  index = next;
  return true;
}

export function projectStartupAccounts(): string[] {
  return readIndex();
}

export function restoreProjectCredentials(answer: Record<string, string> | null): void {
  if (answer === null) return fallBackProjectCredentials();
  index = readIndex();
  const found = index.filter((account) => answer[account] !== undefined);
  values = Object.fromEntries(found.map((account) => [account, answer[account]]));
  sync = true;
  // The index is left as it is: a start never forgets an account the
  // keyring did not hand over this time.
  if (found.length < index.length) console.warn('[Quillmor] Project credentials missing from the credential store');
}

export function fallBackProjectCredentials(): void {
  values = {};
  index = [];
  sync = false;
}

export function projectCredentialsAvailable(): boolean {
  return location() === 'keychain' && sync;
}

export function projectCredential(account: string): string {
  return values[account] ?? '';
}

export function storedProjectAccounts(): string[] {
  return Object.keys(values);
}

/**
 * Stores (or, for the empty value, deletes) the given accounts. Answers true
 * only when every name was valid and everything reached the keyring.
 */
export async function storeProjectCredentials(changes: Record<string, string>): Promise<boolean> {
  if (!projectCredentialsAvailable()) return false;
  const previous = values;
  values = { ...values };
  for (const [account, value] of Object.entries(changes)) {
    if (value === '') delete values[account];
    else values[account] = value;
  }
  const names = Object.keys(changes);
  const valid = names.filter(isProjectAccount);
  const before: Record<string, string> = {};
  const after: Record<string, string> = {};
  // Listed but not read at start: its stored value is unknown, so clearing
  // it deletes the item outright, and it leaves the index once that worked.
  const unreadCleared = valid.filter(
    (account) => values[account] === undefined && previous[account] === undefined && index.includes(account),
  );
  for (const account of valid) {
    if (previous[account] !== undefined) before[account] = previous[account];
    if (values[account] !== undefined) after[account] = values[account];
  }
  const kept = (account: string) =>
    !valid.includes(account) || values[account] !== undefined || unreadCleared.includes(account);
  const next = [...index.filter(kept), ...valid.filter((account) => values[account] !== undefined && !index.includes(account))];
  if (!writeIndex(next)) return false;
  const deletions = unreadCleared.map(deleteAccount);
  const flushed = queueChanges(before, after);
  const deleted = await Promise.all(deletions);
  await flushed;
  const gone = unreadCleared.filter((account, i) => deleted[i] && values[account] === undefined);
  if (gone.length) writeIndex(index.filter((account) => !gone.includes(account)));
  return valid.length === names.length && deleted.every(Boolean) && valid.every((account) => !hasPendingWrite(account));
}

export function resetProjectCredentialsForTests(): void {
  values = {};
  index = [];
  sync = false;
}
