// The S3 connections of the desktop settings: their fields and rules, which
// connection serves a bucket, and where they are kept. The fields without
// secrets live in the page's storage; the secret access key and the session
// token go to the system keychain inside the desktop shell (read back once,
// at start-up) and stay in memory for as long as the page runs.
import { logFailure } from '../log';
import { invoke, isNativeShell } from '../native/bridge';

export type S3Source = 'keys' | 'profile' | 'environment' | 'instance' | 'anonymous';

export interface S3Connection {
  id: string;
  name: string;
  source: S3Source;
  buckets: string[];
  region: string;
  endpoint: string;
  pathStyle: boolean;
  profile: string;
  accessKeyId: string;
  secretAccessKey: string;
  sessionToken: string;
  roleArn: string;
  externalId: string;
}

export const MAX_S3_CONNECTIONS = 50;
export const S3_SETTINGS_KEY = 'quillmor.s3Connections';
export const S3_SOURCES: S3Source[] = ['keys', 'profile', 'environment', 'instance', 'anonymous'];
export const DESKTOP_ONLY_MESSAGE =
  'AWS profiles, environment variables, instance roles, and assuming a role are available in the desktop app only.';

const ID_PATTERN = /^[A-Za-z0-9_-]{1,64}$/;
const BUCKET_ITEM = /^[A-Za-z0-9.*_-]{1,255}$/;

/** The bucket list of entered text: split at blanks and commas, s3:// and paths cut off. */
export function parseBuckets(text: string): string[] {
  const buckets: string[] = [];
  for (let item of text.split(/[\s,]+/)) {
    item = item.replace(/^s3a?:\/\//i, '');
    const slash = item.indexOf('/');
    if (slash >= 0) item = item.slice(0, slash);
    if (BUCKET_ITEM.test(item) && !buckets.includes(item)) buckets.push(item);
  }
  return buckets;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

/** A stored or edited connection read by the rules; null when its id is unusable. */
export function normalizeConnection(raw: Partial<Record<keyof S3Connection, unknown>>): S3Connection | null {
  const id = text(raw.id);
  if (!ID_PATTERN.test(id)) return null;
  const source = S3_SOURCES.includes(raw.source as S3Source) ? (raw.source as S3Source) : 'keys';
  return {
    id,
    name: text(raw.name) || id,
    source,
    buckets: Array.isArray(raw.buckets) ? parseBuckets(raw.buckets.filter((b) => typeof b === 'string').join(' ')) : [],
    region: text(raw.region).toLowerCase(),
    endpoint: text(raw.endpoint),
    pathStyle: raw.pathStyle === true,
    profile: text(raw.profile),
    accessKeyId: text(raw.accessKeyId),
    secretAccessKey: text(raw.secretAccessKey),
    sessionToken: text(raw.sessionToken),
    roleArn: text(raw.roleArn),
    externalId: text(raw.externalId),
  };
}

/** The list as stored: at most 50, ids unique, each read by the rules. */
export function normalizeConnections(raw: unknown): S3Connection[] {
  const out: S3Connection[] = [];
  if (!Array.isArray(raw)) return out;
  for (const item of raw) {
    if (out.length >= MAX_S3_CONNECTIONS) break;
    if (typeof item !== 'object' || item === null) continue;
    const connection = normalizeConnection(item as Record<string, unknown>);
    if (connection && !out.some((c) => c.id === connection.id)) out.push(connection);
  }
  return out;
}

export function newConnection(existing: S3Connection[], profilesListed: boolean): S3Connection {
  return {
    id: `s3-${crypto.randomUUID().slice(0, 8)}`,
    name: `S3 connection ${existing.length + 1}`,
    source: isNativeShell() && profilesListed ? 'profile' : 'keys',
    buckets: [],
    region: '',
    endpoint: '',
    pathStyle: false,
    profile: '',
    accessKeyId: '',
    secretAccessKey: '',
    sessionToken: '',
    roleArn: '',
    externalId: '',
  };
}

/** Whether only the desktop shell can serve the connection. */
export function isDesktopOnly(connection: S3Connection): boolean {
  if (['profile', 'environment', 'instance'].includes(connection.source)) return true;
  return connection.source !== 'anonymous' && connection.roleArn !== '';
}

function wildcard(pattern: string): RegExp {
  const body = pattern.replace(/[.*+?^${}()|[\]\\-]/g, (c) => (c === '*' ? '.*' : `\\${c}`));
  return new RegExp(`^${body}$`, 'i');
}

/** The connection that serves a bucket: exact name, then pattern, then one without buckets. */
export function connectionForBucket(connections: S3Connection[], bucket: string): S3Connection | null {
  const lower = bucket.toLowerCase();
  return (
    connections.find((c) => c.buckets.some((b) => !b.includes('*') && b.toLowerCase() === lower)) ??
    connections.find((c) => c.buckets.some((b) => b.includes('*') && wildcard(b).test(bucket))) ??
    connections.find((c) => c.buckets.length === 0) ??
    null
  );
}

type Secrets = { secretAccessKey: string; sessionToken: string };
// Secrets are held here, by connection id, while the page runs.
const secrets = new Map<string, Secrets>();
const SECRET_FIELDS = ['secretAccessKey', 'sessionToken'] as const;

function secretAccount(id: string, field: (typeof SECRET_FIELDS)[number]): string {
  return `s3.${id}.${field}`;
}

/** The keychain accounts of the saved connections' secrets. */
export function s3SecretAccounts(): string[] {
  return loadConnections().flatMap((c) => SECRET_FIELDS.map((field) => secretAccount(c.id, field)));
}

/** Takes the secrets read from the keychain at start-up. */
export function restoreS3Secrets(saved: Record<string, string>): void {
  for (const c of loadConnections()) {
    secrets.set(c.id, {
      secretAccessKey: saved[secretAccount(c.id, 'secretAccessKey')] ?? '',
      sessionToken: saved[secretAccount(c.id, 'sessionToken')] ?? '',
    });
  }
}

// Writes changed secrets to the keychain and removes those of removed connections.
function storeSecrets(previous: Map<string, Secrets>, next: Map<string, Secrets>): void {
  if (!isNativeShell()) return;
  for (const id of new Set([...previous.keys(), ...next.keys()])) {
    for (const field of SECRET_FIELDS) {
      const before = previous.get(id)?.[field] ?? '';
      const after = next.get(id)?.[field] ?? '';
      if (before === after) continue;
      const account = secretAccount(id, field);
      const write = after
        ? invoke('secure_store_set', { account, secret: after })
        : invoke('secure_store_delete', { account });
      write.catch((error: unknown) => logFailure('Saving an S3 secret in the keychain failed', error));
    }
  }
}

type Listener = (connections: S3Connection[]) => void;
const listeners = new Set<Listener>();

export function loadConnections(): S3Connection[] {
  let stored: unknown = [];
  try {
    stored = JSON.parse(localStorage.getItem(S3_SETTINGS_KEY) ?? '[]');
  } catch {
    stored = [];
  }
  return normalizeConnections(stored).map((c) => ({ ...c, ...secrets.get(c.id) }));
}

/** Saves the list (its secrets in memory only) and tells the listeners. */
export function saveConnections(list: S3Connection[]): S3Connection[] {
  const connections = normalizeConnections(list);
  const previous = new Map(secrets);
  secrets.clear();
  for (const c of connections) secrets.set(c.id, { secretAccessKey: c.secretAccessKey, sessionToken: c.sessionToken });
  storeSecrets(previous, secrets);
  const stored = connections.map(({ secretAccessKey: _s, sessionToken: _t, ...rest }) => rest);
  localStorage.setItem(S3_SETTINGS_KEY, JSON.stringify(stored));
  for (const listener of listeners) listener(connections);
  return connections;
}

export function onConnectionsChange(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
