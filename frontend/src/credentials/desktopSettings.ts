// The desktop settings: the page's own preferences, kept in local storage as
// "quillmor.desktopSettings". Inside the desktop shell their secrets (the four
// service tokens and the S3 connections' secret keys and session tokens) are
// kept in the keyring instead, and local storage holds the rest.
//
// Features change the settings with updateDesktopSettings and read them with
// desktopSettings(); where the secrets go is this module's business. Reads
// go through local storage each time, so that every part of the page that
// keeps its own fields here (the plugin manager, S3 connections) sees the
// others' changes and keeps them. An S3
// connection puts its `secretAccessKey` and `sessionToken` in its own record;
// they are stored under "s3.{id}.secretAccessKey" and "s3.{id}.sessionToken".

import { readLocal, writeLocal } from './localStore';
import { location, queueChanges, reportLasting, writeOne } from './store';

export const SETTINGS_KEY = 'quillmor.desktopSettings';
export const TOKEN_SETTINGS = ['shareToken', 'cesiumIonToken', 'mapboxAccessToken', 'arcgisApiKey'] as const;
export type TokenSetting = (typeof TOKEN_SETTINGS)[number];
const S3_SECRETS = ['secretAccessKey', 'sessionToken'] as const;
const S3_ID = /^[A-Za-z0-9_-]{1,64}$/;

export interface S3ConnectionSettings {
  id: string;
  secretAccessKey?: string;
  sessionToken?: string;
  [field: string]: unknown;
}

export interface DesktopSettings {
  shareToken: string;
  cesiumIonToken: string;
  mapboxAccessToken: string;
  arcgisApiKey: string;
  earthEngineClientId: string;
  s3Connections: S3ConnectionSettings[];
  [field: string]: unknown;
}

type Secrets = Record<string, string>;
type Listener = (settings: DesktopSettings) => void;

const DEFAULTS: DesktopSettings = {
  shareToken: '',
  cesiumIonToken: '',
  mapboxAccessToken: '',
  arcgisApiKey: '',
  earthEngineClientId: '',
  s3Connections: [],
};

/** Inside the shell: the settings' secrets, by keyring account, in memory. */
let secrets: Secrets = {};
let sync = false;
/** Secrets found in local storage at start-up that could not move to the keyring. */
let fallbackCopy: Secrets | null = null;
const listeners = new Set<Listener>();

function normalise(value: unknown): DesktopSettings {
  const raw = value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  const result: DesktopSettings = { ...DEFAULTS, ...raw } as DesktopSettings;
  for (const name of TOKEN_SETTINGS) if (typeof result[name] !== 'string') result[name] = '';
  if (typeof result.earthEngineClientId !== 'string') result.earthEngineClientId = '';
  result.s3Connections = Array.isArray(raw.s3Connections)
    ? raw.s3Connections.filter((c): c is S3ConnectionSettings => c !== null && typeof c === 'object' && typeof c.id === 'string')
    : [];
  return result;
}

export const tokenAccount = (name: TokenSetting) => `settings.${name}`;
export const s3Account = (id: string, secret: (typeof S3_SECRETS)[number]) => `s3.${id}.${secret}`;

/** The settings without their secrets, and the non-empty secrets by keyring account. */
export function splitSecrets(full: DesktopSettings): { publicSettings: DesktopSettings; secrets: Secrets } {
  const secrets: Secrets = {};
  const publicSettings: DesktopSettings = { ...full };
  for (const name of TOKEN_SETTINGS) {
    if (full[name]) secrets[tokenAccount(name)] = full[name];
    publicSettings[name] = '';
  }
  publicSettings.s3Connections = full.s3Connections.map((connection) => {
    if (!S3_ID.test(connection.id)) return connection;
    const kept = { ...connection };
    for (const secret of S3_SECRETS) {
      const value = connection[secret];
      if (typeof value === 'string' && value !== '') secrets[s3Account(connection.id, secret)] = value;
      delete kept[secret];
    }
    return kept;
  });
  return { publicSettings, secrets };
}

/** Puts secrets (by account) back into settings; accounts it has no place for are ignored. */
export function mergeSecrets(base: DesktopSettings, secrets: Secrets): DesktopSettings {
  const merged: DesktopSettings = { ...base };
  for (const name of TOKEN_SETTINGS) {
    const value = secrets[tokenAccount(name)];
    if (value !== undefined) merged[name] = value;
  }
  merged.s3Connections = base.s3Connections.map((connection) => {
    const next = { ...connection };
    for (const secret of S3_SECRETS) {
      const value = secrets[s3Account(connection.id, secret)];
      if (value !== undefined) next[secret] = value;
    }
    return next;
  });
  return merged;
}

function readStored(): DesktopSettings {
  const raw = readLocal(SETTINGS_KEY);
  if (raw === null) return { ...DEFAULTS };
  try {
    return normalise(JSON.parse(raw));
  } catch {
    return { ...DEFAULTS };
  }
}

/** The keyring accounts the start-up read asks for. */
export function desktopSettingsAccounts(): string[] {
  const stored = readStored();
  const accounts: string[] = TOKEN_SETTINGS.map(tokenAccount);
  for (const connection of stored.s3Connections)
    if (S3_ID.test(connection.id)) for (const secret of S3_SECRETS) accounts.push(s3Account(connection.id, secret));
  return accounts;
}

function save(previous: DesktopSettings, next: DesktopSettings): void {
  if (location() === 'browser') {
    writeLocal(SETTINGS_KEY, JSON.stringify(next));
    return;
  }
  const before = splitSecrets(previous);
  const after = splitSecrets(next);
  // Only what was already in local storage goes back there; new secrets are
  // kept in the keyring, or in memory while the keyring cannot be used.
  const stored = fallbackCopy ? mergeSecrets(after.publicSettings, fallbackCopy) : after.publicSettings;
  try {
    writeLocal(SETTINGS_KEY, JSON.stringify(stored));
  } catch (error) {
    reportLasting(error);
  }
  if (sync) void queueChanges(before.secrets, after.secrets);
}

function publish(): void {
  const current = desktopSettings();
  for (const listener of listeners) listener(current);
}

export function desktopSettings(): DesktopSettings {
  const stored = readStored();
  if (location() === 'browser') return stored;
  return mergeSecrets(splitSecrets(stored).publicSettings, secrets);
}

export function updateDesktopSettings(update: (current: DesktopSettings) => DesktopSettings): void {
  const previous = desktopSettings();
  const next = normalise(update(previous));
  if (location() === 'keychain') secrets = splitSecrets(next).secrets;
  save(previous, next);
  publish();
}

export function subscribeDesktopSettings(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Whether changed secrets currently reach the keyring. */
export function desktopSettingsSync(): boolean {
  return sync;
}

/** Start-up outside the keyring: the stored settings as they are. */
export function loadBrowserSettings(): void {
  publish();
}

/**
 * Start-up restore from the keyring's answer (null: no answer). Secrets
 * still found in local storage win over the keyring and move into it.
 */
export async function restoreDesktopSettings(answer: Record<string, string> | null): Promise<void> {
  const { publicSettings, secrets: found } = splitSecrets(readStored());
  if (answer === null) return fallBackDesktopSettings();
  const merged = mergeSecrets(mergeSecrets(publicSettings, answer), found);
  try {
    for (const [account, value] of Object.entries(found)) await writeOne(account, value);
  } catch (error) {
    reportLasting(error);
    sync = false;
    fallbackCopy = found;
    secrets = splitSecrets(merged).secrets;
    publish();
    return;
  }
  sync = true;
  fallbackCopy = null;
  secrets = splitSecrets(merged).secrets;
  // Saved at once, so the secrets that moved leave local storage now.
  if (Object.keys(found).length) save(merged, merged);
  publish();
}

/** When start-up fails half-way: keep what local storage holds, keyring off. */
export function fallBackDesktopSettings(): void {
  const found = splitSecrets(readStored()).secrets;
  sync = false;
  fallbackCopy = Object.keys(found).length ? found : null;
  secrets = found;
  publish();
}

/** The secret accounts the settings hold a value for now. */
export function storedSettingsAccounts(): string[] {
  return Object.keys(splitSecrets(desktopSettings()).secrets);
}

/** Clears the setting behind one keyring account (its keyring item follows). */
export function clearSettingsAccount(account: string): void {
  updateDesktopSettings((current) => {
    const next = { ...current };
    for (const name of TOKEN_SETTINGS) if (account === tokenAccount(name)) next[name] = '';
    next.s3Connections = current.s3Connections.map((connection) => {
      const cleared = { ...connection };
      for (const secret of S3_SECRETS) if (account === s3Account(connection.id, secret)) cleared[secret] = '';
      return cleared;
    });
    return next;
  });
}

export function resetDesktopSettingsForTests(): void {
  secrets = {};
  sync = false;
  fallbackCopy = null;
  listeners.clear();
}
