// The page's credential store. Inside the desktop shell secrets live in the
// system keyring, which each loaded page may read once: everything the page
// knows of is read in one call at start-up, the store is sealed before any
// plugin code runs, and from then on the page only writes and deletes, one
// call after another on a single chain. Failures become a status that the
// keyring banner shows; no secret ever falls back into browser storage.

import { errorMessage } from '../log';
import { invoke } from '../native/bridge';
import { isNativeDesktop } from '../native/platform';

export type CredentialLocation = 'keychain' | 'browser';

export interface CredentialStatus {
  error: string | null;
  /** Stays until the page is reloaded. */
  lasting: boolean;
  revision: number;
  failedAccounts: ReadonlySet<string>;
}

type StatusListener = (status: CredentialStatus) => void;

let readDone = false;
const pending = new Map<string, string>();
let chain: Promise<unknown> = Promise.resolve();
let status: CredentialStatus = { error: null, lasting: false, revision: 0, failedAccounts: new Set() };
const statusListeners = new Set<StatusListener>();
const failedAccountListeners = new Set<() => void>();

export function location(): CredentialLocation {
  return isNativeDesktop() ? 'keychain' : 'browser';
}

/** What a secret field shows in place of a saved secret. */
export function savedSecretHint(): string {
  return location() === 'keychain' ? 'Saved in your system keychain' : 'Saved in this browser';
}

const MAX_ACCOUNT_BYTES = 512;
const CONTROL = /\p{Cc}/u;

/** 1 to 512 bytes of UTF-8 without a control character. */
export function isValidAccount(name: string): boolean {
  if (typeof name !== 'string' || name === '' || CONTROL.test(name)) return false;
  return new TextEncoder().encode(name).length <= MAX_ACCOUNT_BYTES;
}

export function currentStatus(): CredentialStatus {
  return status;
}

export function subscribeStatus(listener: StatusListener): () => void {
  statusListeners.add(listener);
  return () => statusListeners.delete(listener);
}

/** Called whenever the set of failed accounts changes. */
export function onFailedAccountsChange(listener: () => void): () => void {
  failedAccountListeners.add(listener);
  return () => failedAccountListeners.delete(listener);
}

function publish(next: CredentialStatus, failedChanged = false): void {
  status = next;
  for (const listener of statusListeners) listener(status);
  if (failedChanged) for (const listener of failedAccountListeners) listener();
}

function report(error: unknown, lasting: boolean): void {
  console.error('[Quillmor] Secure credential storage failed', error);
  publish({ ...status, error: errorMessage(error), lasting: status.lasting || lasting, revision: status.revision + 1 });
}

/** Reports an error that stays until the page is reloaded. */
export function reportLasting(error: unknown): void {
  report(error, true);
}

function markFailed(account: string): void {
  if (status.failedAccounts.has(account)) return;
  publish({ ...status, failedAccounts: new Set([...status.failedAccounts, account]) }, true);
}

function clearFailure(account: string): void {
  if (!status.failedAccounts.has(account)) return;
  const failedAccounts = new Set(status.failedAccounts);
  failedAccounts.delete(account);
  const error = failedAccounts.size === 0 && !status.lasting ? null : status.error;
  publish({ ...status, failedAccounts, error }, true);
}

export function hasFailed(account: string): boolean {
  return status.failedAccounts.has(account);
}

/** Reads every named account in one call; allowed once per page load. */
export async function readAll(accounts: readonly string[]): Promise<Record<string, string>> {
  const answer = await invoke<Record<string, unknown>>('secure_store_get_many', { accounts: [...accounts] });
  readDone = true;
  const found: Record<string, string> = {};
  for (const [account, value] of Object.entries(answer ?? {})) if (typeof value === 'string') found[account] = value;
  return found;
}

/** Closes reading for this page load, unless the start-up read did already. */
export async function seal(): Promise<void> {
  if (readDone || location() === 'browser') return;
  await invoke('secure_store_seal');
  readDone = true;
}

/** The empty value deletes the account. */
export async function writeOne(account: string, value: string): Promise<void> {
  if (value === '') await invoke('secure_store_delete', { account });
  else await invoke('secure_store_set', { account, secret: value });
}

function append<T>(work: () => Promise<T>): Promise<T> {
  const run = chain.then(work, work);
  chain = run.catch(() => undefined);
  return run;
}

async function flush(): Promise<void> {
  for (const [account, value] of [...pending]) {
    try {
      await writeOne(account, value);
    } catch (error) {
      markFailed(account);
      report(error, false);
      continue;
    }
    if (pending.get(account) === value) {
      pending.delete(account);
      clearFailure(account);
    }
  }
}

/**
 * Queues a write of every account whose value differs between the two maps
 * (a missing value counts as empty, which deletes) and answers the flush.
 */
export function queueChanges(previous: Record<string, string>, next: Record<string, string>): Promise<void> {
  for (const account of new Set([...Object.keys(previous), ...Object.keys(next)])) {
    const before = previous[account] ?? '';
    const after = next[account] ?? '';
    if (before !== after) pending.set(account, after);
  }
  return append(flush);
}

/** Deletes one account on the chain; answers whether the delete succeeded. */
export function deleteAccount(account: string): Promise<boolean> {
  pending.delete(account);
  return append(async () => {
    try {
      await writeOne(account, '');
      clearFailure(account);
      return true;
    } catch (error) {
      markFailed(account);
      report(error, false);
      return false;
    }
  });
}

export function hasPendingWrite(account: string): boolean {
  return pending.has(account);
}

/** The user dismissed the banner for this revision. */
let dismissedRevision = 0;
export function dismissStatus(revision: number): void {
  dismissedRevision = revision;
  publish({ ...status });
}

export function bannerError(current: CredentialStatus = status): string | null {
  return current.error !== null && current.revision !== dismissedRevision ? current.error : null;
}

/** For tests: a fresh page load. */
export function resetCredentialStoreForTests(): void {
  readDone = false;
  pending.clear();
  chain = Promise.resolve();
  dismissedRevision = 0;
  status = { error: null, lasting: false, revision: 0, failedAccounts: new Set() };
}
