// Credentials that plugins keep through the app interface (`app.credentials`),
// one account "plugin.{pluginId}.{name}" each. Inside the desktop shell they
// go to the keyring and local storage lists the accounts in
// "quillmor.pluginCredentials.accounts"; in a browser each value is kept in
// local storage under "quillmor.pluginCredential.{pluginId}.{name}".
//
// The plugin loader hands each plugin pluginCredentials(itsId).

import { readAccountIndex, readLocal, tryWriteLocalJson, writeLocal } from './localStore';
import { hasFailed, hasPendingWrite, isValidAccount, location, queueChanges } from './store';

export const PLUGIN_INDEX_KEY = 'quillmor.pluginCredentials.accounts';
const MALFORMED = 'The saved plugin credential index is malformed.';
const NAME = /^[A-Za-z0-9_-]{1,64}$/;

export interface PluginCredentials {
  get(name: string): string;
  /** True when the value was accepted for lasting storage. */
  set(name: string, value: string): boolean;
  location(): 'keychain' | 'browser';
}

let values: Record<string, string> = {};
let index: string[] = [];
let sync = false;

export const pluginAccount = (pluginId: string, name: string) => `plugin.${pluginId}.${name}`;
const browserKey = (pluginId: string, name: string) => `quillmor.pluginCredential.${pluginId}.${name}`;
const isPluginAccount = (name: unknown): name is string =>
  typeof name === 'string' && name.startsWith('plugin.') && isValidAccount(name);

function readIndex(): string[] {
  return readAccountIndex(PLUGIN_INDEX_KEY, 'plugin.', isValidAccount, MALFORMED);
}

function writeIndex(next: string[]): boolean {
  if (!tryWriteLocalJson(PLUGIN_INDEX_KEY, next)) return false;
  index = next;
  return true;
}

export function pluginStartupAccounts(): string[] {
  return readIndex();
}

export function restorePluginCredentials(answer: Record<string, string> | null): void {
  if (answer === null) return fallBackPluginCredentials();
  index = readIndex();
  values = Object.fromEntries(index.filter((a) => answer[a] !== undefined).map((a) => [a, answer[a]]));
  sync = true;
}

/** This build's built-in plugins kept no credentials of their own before, so there is nothing older to carry over. */
export function fallBackPluginCredentials(): void {
  values = {};
  sync = false;
}

export function storedPluginAccounts(): string[] {
  return Object.keys(values);
}

function check(name: unknown, value?: unknown): string {
  if (typeof name !== 'string' || !NAME.test(name))
    throw new Error('Credential names must be 1-64 letters, digits, underscores or hyphens.');
  if (value !== undefined && typeof value !== 'string') throw new Error('Credential values must be strings.');
  return name;
}

function setInKeyring(account: string, value: string): boolean {
  const failedBefore = hasFailed(account);
  const previous = values[account];
  values = { ...values };
  if (value === '') delete values[account];
  else values[account] = value;
  if (!sync || !isValidAccount(account)) return false;
  if (value !== '' && !index.includes(account) && !writeIndex([...index, account])) return false;
  void queueChanges(previous === undefined ? {} : { [account]: previous }, value === '' ? {} : { [account]: value }).then(
    () => {
      const setAgain = values[account] !== undefined;
      if (value === '' && !setAgain && !hasPendingWrite(account) && index.includes(account))
        writeIndex(index.filter((a) => a !== account));
    },
  );
  return !failedBefore;
}

/** Removes one stored plugin credential (Settings → Accounts). */
export function removePluginAccount(account: string): void {
  setInKeyring(account, '');
}

export function pluginCredentials(pluginId?: string): PluginCredentials {
  const bound = () => {
    if (!pluginId) throw new Error('app.credentials must be called through the app API a plugin receives.');
    return pluginId;
  };
  return {
    get(name) {
      const id = bound();
      const account = pluginAccount(id, check(name));
      if (location() === 'keychain') return values[account] ?? '';
      return values[account] ?? readLocal(browserKey(id, name)) ?? '';
    },
    set(name, value) {
      const id = bound();
      const account = pluginAccount(id, check(name, value));
      if (location() === 'keychain') return setInKeyring(account, value);
      try {
        writeLocal(browserKey(id, name), value === '' ? null : value);
        delete values[account];
        return true;
      } catch {
        values[account] = value;  // kept for this page's life only
        return false;
      }
    },
    location: () => location(),
  };
}

export function resetPluginCredentialsForTests(): void {
  values = {};
  index = [];
  sync = false;
}
