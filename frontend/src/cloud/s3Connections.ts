// The S3 connections of the desktop settings: their fields and rules, and
// which connection serves a bucket. They are kept as the settings'
// `s3Connections`; the settings put each one's secret access key and session
// token in the keyring inside the desktop shell (read in the one start-up
// read, written through the store's write queue), never in local storage.
import { desktopSettings, subscribeDesktopSettings, updateDesktopSettings } from '../credentials/desktopSettings';
import { isNativeShell } from '../native/bridge';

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

type Listener = (connections: S3Connection[]) => void;

/** The saved connections, secrets included (those come from the keyring inside the shell). */
export function loadConnections(): S3Connection[] {
  return normalizeConnections(desktopSettings().s3Connections);
}

/**
 * Saves the list in the desktop settings, which keep the secret access keys
 * and session tokens in the keyring inside the shell, and answers the list as
 * stored.
 */
export function saveConnections(list: S3Connection[]): S3Connection[] {
  const connections = normalizeConnections(list);
  updateDesktopSettings((current) => ({ ...current, s3Connections: connections.map((c) => ({ ...c })) }));
  return connections;
}

/**
 * Calls the listener with the connections whenever the saved list changes;
 * changes to other settings do not count.
 */
export function onConnectionsChange(listener: Listener): () => void {
  let seen = JSON.stringify(loadConnections());
  return subscribeDesktopSettings(() => {
    const connections = loadConnections();
    const now = JSON.stringify(connections);
    if (now === seen) return;
    seen = now;
    listener(connections);
  });
}
