// Credentials of S3 connections and the URLs signed with them. Connections
// with keys of their own sign with those; the others ask the desktop shell
// (aws_resolve_credentials), and the answer is cached per connection until
// shortly before it expires. Signed object URLs are reused while they have
// more than ten minutes left.
import { invoke, isNativeShell } from '../native/bridge';
import { fetchUrlResponse } from '../native/urlFetch';
import { isDesktopOnly, onConnectionsChange, type S3Connection } from './s3Connections';
import { amzDate, presignUrl, rawUrlPath, uriEncode, type SigningKeys } from './sigv4';

export interface AwsCredentials extends SigningKeys {
  expiresAt?: number;
  region?: string;
}

interface ResolvedAnswer {
  accessKeyId: string;
  secretAccessKey: string;
  sessionToken: string | null;
  expiration: number | null;
  region: string | null;
}

interface CacheEntry {
  fingerprint: string;
  credentials: Promise<AwsCredentials | null>;
  refreshAt: number;
}

const FIRST_REFRESH_MS = 900_000;
const REFRESH_BEFORE_EXPIRY_MS = 600_000;
const SIGNED_LIFETIME_SECS = 43_200;
const KEEP_SIGNED_WHILE_MS = 600_000;
const MAX_SIGNED_URLS = 500;
const PROBE_LIFETIME_SECS = 300;
const NO_REGION_BACKOFF_MS = 300_000;
const FAILED_PROBE_BACKOFF_MS = 30_000;
const ROLE_ARN = /^arn:aws[a-z-]*:iam::\d{12}:role\/.+$/;

const credentialCache = new Map<string, CacheEntry>();
// Each kept URL with the keys it was signed with: renewed credentials sign anew.
const signedUrls = new Map<string, { url: string; expiresAt: number; signer: string }>();
const bucketRegions = new Map<string, string>();
const probeBackoffs = new Map<string, number>();
let generation = 0;

/** Empties the credential cache, the signed URLs and the probe back-offs (learned regions stay). */
export function clearS3Caches(): void {
  credentialCache.clear();
  signedUrls.clear();
  probeBackoffs.clear();
  generation += 1;
}

// A changed list of connections may change any connection's credentials.
onConnectionsChange(() => clearS3Caches());

/** Forgets one connection's credentials and signed URLs, and the back-off of one bucket (or all at its endpoint). */
export function invalidateConnection(connection: S3Connection, bucket?: string): void {
  credentialCache.delete(connection.id);
  for (const key of [...signedUrls.keys()]) if (key.startsWith(`${connection.id}\u0000`)) signedUrls.delete(key);
  const prefix = `${connection.endpoint}\u0000`;
  for (const key of [...probeBackoffs.keys()])
    if (bucket ? key === prefix + bucket : key.startsWith(prefix)) probeBackoffs.delete(key);
}

function fingerprint(c: S3Connection): string {
  return [c.source, c.profile, c.accessKeyId, c.secretAccessKey, c.sessionToken, c.endpoint, String(c.pathStyle), c.region, c.roleArn, c.externalId].join('\u0000');
}

function validate(c: S3Connection): void {
  const keyMissing = c.source === 'keys' && (!c.accessKeyId || !c.secretAccessKey);
  if (keyMissing) throw new Error(`S3 connection "${c.name}" has no access key.`);
  if (c.roleArn && !ROLE_ARN.test(c.roleArn)) throw new Error(`S3 connection "${c.name}" has an invalid role ARN.`);
}

async function resolveCredentials(c: S3Connection): Promise<AwsCredentials | null> {
  validate(c);
  if (c.source === 'anonymous') return null;
  if (!isDesktopOnly(c)) {
    return { accessKeyId: c.accessKeyId, secretAccessKey: c.secretAccessKey, ...(c.sessionToken ? { sessionToken: c.sessionToken } : {}) };
  }
  if (!isNativeShell()) {
    throw new Error(
      `S3 connection "${c.name}" uses an AWS profile, the environment, an instance role, or assumes an IAM role, which only the desktop app can do.`,
    );
  }
  const answer = await invoke<ResolvedAnswer>('aws_resolve_credentials', {
    source: c.source,
    profile: c.profile || null,
    keys:
      c.source === 'keys'
        ? { accessKeyId: c.accessKeyId, secretAccessKey: c.secretAccessKey, sessionToken: c.sessionToken || null }
        : null,
    role: c.roleArn ? { roleArn: c.roleArn, externalId: c.externalId || null } : null,
    region: c.region || null,
  });
  return {
    accessKeyId: answer.accessKeyId,
    secretAccessKey: answer.secretAccessKey,
    ...(answer.sessionToken ? { sessionToken: answer.sessionToken } : {}),
    ...(answer.expiration != null ? { expiresAt: answer.expiration } : {}),
    ...(answer.region ? { region: answer.region } : {}),
  };
}

/** The connection's credentials (null for anonymous ones), from the cache while it is fresh. */
export function connectionCredentials(c: S3Connection, now = Date.now()): Promise<AwsCredentials | null> {
  const print = fingerprint(c);
  const cached = credentialCache.get(c.id);
  if (cached && cached.fingerprint === print && cached.refreshAt > now) return cached.credentials;
  const entry: CacheEntry = { fingerprint: print, refreshAt: now + FIRST_REFRESH_MS, credentials: Promise.resolve(null) };
  entry.credentials = resolveCredentials(c).then(
    (credentials) => {
      if (credentials?.expiresAt !== undefined) entry.refreshAt = credentials.expiresAt - REFRESH_BEFORE_EXPIRY_MS;
      else if (credentials && c.source === 'keys') entry.refreshAt = Number.POSITIVE_INFINITY;
      return credentials;
    },
    (error: unknown) => {
      if (credentialCache.get(c.id) === entry) credentialCache.delete(c.id);
      throw error;
    },
  );
  credentialCache.set(c.id, entry);
  return entry.credentials;
}

function endpointBase(c: S3Connection): URL | null {
  if (!c.endpoint) return null;
  return new URL(/^[a-z][a-z0-9+.-]*:\/\//i.test(c.endpoint) ? c.endpoint : `https://${c.endpoint}`);
}

// What a bucket name may hold. The name becomes part of the host name, so
// anything else (a "/", "@" or ":") could send a signed request elsewhere.
const BUCKET_NAME = /^[A-Za-z0-9._-]{1,255}$/;

/**
 * An object key as a URL path. A URL parser drops "." and ".." segments (and
 * their percent-encoded forms) with the segment before them, so key "a/../b"
 * would name object "b"; their dots are written "%2E", which S3 decodes to
 * the key as written, and the URL is put together as text, never parsed, so
 * that the path reaches the signature and the request unchanged.
 */
export function s3KeyPath(key: string): string {
  return `/${key
    .split('/')
    .map((segment) => (segment === '.' || segment === '..' ? segment.replace(/\./g, '%2E') : uriEncode(segment)))
    .join('/')}`;
}

const DNS_LABEL = /^[a-z0-9]([a-z0-9-]*[a-z0-9])?$/;
const IPV4_LIKE = /^\d+\.\d+\.\d+\.\d+$/;

/**
 * Whether a bucket can be addressed as a host name: 3 to 63 characters of
 * lower-case DNS labels, and no dots over https. A URL parser lowercases a
 * host, so "Legacy_Bucket" as a host would name another bucket; a name with
 * dots does not match the wildcard certificate of the S3 host.
 */
function virtualHostable(bucket: string, protocol: string): boolean {
  if (bucket.length < 3 || bucket.length > 63 || IPV4_LIKE.test(bucket)) return false;
  if (bucket.includes('.') && protocol !== 'http:') return false;
  return bucket.split('.').every((label) => DNS_LABEL.test(label));
}

/** AWS's S3 host of a region: China regions are in their own partition. */
function awsS3Host(region: string): string {
  return `s3.${region}.${region.startsWith('cn-') ? 'amazonaws.com.cn' : 'amazonaws.com'}`;
}

/**
 * Whether an endpoint's host is an IP address ("192.0.2.10", "[2001:db8::1]"):
 * a bucket cannot be put in front of it as a host name, so such an endpoint is
 * always addressed path style, as the AWS SDKs do.
 */
function isIpHost(endpoint: URL): boolean {
  return IPV4_LIKE.test(endpoint.hostname) || endpoint.hostname.startsWith('[');
}

/** The unsigned URL of a bucket (or an object in it) in a region. */
export function s3Url(c: S3Connection, bucket: string, key: string, region: string, query: Record<string, string> = {}): string {
  if (!BUCKET_NAME.test(bucket)) throw new Error(`"${bucket}" is not a valid S3 bucket name.`);
  const endpoint = endpointBase(c);
  const base = endpoint ?? new URL(`https://${awsS3Host(region)}`);
  const path = key ? s3KeyPath(key) : '/';
  const prefix =
    (endpoint && (c.pathStyle || isIpHost(endpoint))) || !virtualHostable(bucket, base.protocol)
      ? `${base.origin}${base.pathname.replace(/\/$/, '')}/${bucket}`
      : new URL(`${base.protocol}//${bucket}.${base.host}`).origin;
  const search = Object.entries(query)
    .map(([n, v]) => `${uriEncode(n)}=${uriEncode(v)}`)
    .join('&');
  return search ? `${prefix}${path}?${search}` : `${prefix}${path}`;
}

export interface S3Answer {
  status: number;
  body: Uint8Array;
}

/** GET of a signed S3 URL: the native fetch inside the shell ("S3"), the page's fetch outside. */
export async function s3Get(url: string, timeoutSecs = 30, maxBytes?: number): Promise<S3Answer> {
  if (isNativeShell()) {
    const answer = await fetchUrlResponse(url, { context: 'S3', timeoutSecs, ...(maxBytes ? { maxBytes } : {}) });
    return { status: answer.status, body: answer.body };
  }
  // The page's own fetch parses the URL and would fetch another object.
  if (new URL(url).pathname !== rawUrlPath(url))
    throw new Error('An S3 key with "." or ".." segments can be read in the desktop app only.');
  const response = await fetch(url, { signal: AbortSignal.timeout(timeoutSecs * 1000) });
  return { status: response.status, body: new Uint8Array(await response.arrayBuffer()) };
}

/** The S3 error document's fields, or null when the body is none. */
export function s3Error(body: Uint8Array): { code: string; message: string; region: string | null; endpoint: string | null } | null {
  const text = new TextDecoder().decode(body);
  const doc = new DOMParser().parseFromString(text, 'application/xml');
  const error = doc.getElementsByTagName('Error')[0];
  if (!error || doc.getElementsByTagName('parsererror').length) return null;
  const field = (name: string) => error.getElementsByTagName(name)[0]?.textContent ?? null;
  return { code: field('Code') ?? '', message: field('Message') ?? '', region: field('Region'), endpoint: field('Endpoint') };
}

async function probeRegion(c: S3Connection, bucket: string, credentials: AwsCredentials | null): Promise<string | null> {
  const key = `${c.endpoint}\u0000${bucket}`;
  const until = probeBackoffs.get(key);
  if (until !== undefined && until > Date.now()) return null;
  const url = s3Url(c, bucket, '', 'us-east-1', { 'list-type': '2', 'max-keys': '0' });
  try {
    const signed = credentials ? await presignUrl(url, credentials, 'us-east-1', PROBE_LIFETIME_SECS, amzDate(new Date())) : url;
    const answer = await s3Get(signed, 30);
    if (answer.status === 200) return 'us-east-1';
    const error = s3Error(answer.body);
    if (error?.region) return error.region;
    probeBackoffs.set(key, Date.now() + (error ? NO_REGION_BACKOFF_MS : FAILED_PROBE_BACKOFF_MS));
  } catch {
    probeBackoffs.set(key, Date.now() + FAILED_PROBE_BACKOFF_MS);
  }
  return null;
}

/** The region to sign for, and whether it is only a guess. */
async function regionFor(
  c: S3Connection,
  bucket: string,
  credentials: AwsCredentials | null,
  requested?: string,
): Promise<{ region: string; guessed: boolean }> {
  if (requested) return { region: requested, guessed: false };
  if (c.region) return { region: c.region, guessed: false };
  if (!bucket) return { region: 'us-east-1', guessed: false };
  const learnedKey = `${c.endpoint}\u0000${bucket}`;
  const learned = bucketRegions.get(learnedKey);
  if (learned) return { region: learned, guessed: false };
  if (c.endpoint) return { region: credentials?.region ?? 'us-east-1', guessed: false };
  const probed = await probeRegion(c, bucket, credentials);
  if (probed) {
    bucketRegions.set(learnedKey, probed);
    return { region: probed, guessed: false };
  }
  return { region: credentials?.region ?? 'us-east-1', guessed: true };
}

export interface S3Request {
  bucket: string;
  key?: string;
  query?: Record<string, string>;
  region?: string;
}

/** A URL for a GET (or a range GET) of a bucket or object, signed when the connection has credentials. */
export async function signedS3Url(c: S3Connection, request: S3Request): Promise<string> {
  for (let attempt = 0; ; attempt += 1) {
    const started = generation;
    const credentials = await connectionCredentials(c);
    const { region, guessed } = await regionFor(c, request.bucket, credentials, request.region);
    const url = s3Url(c, request.bucket, request.key ?? '', region, request.query);
    if (!credentials) return url;
    const now = Date.now();
    let lifetime = SIGNED_LIFETIME_SECS;
    if (credentials.expiresAt !== undefined) {
      const left = credentials.expiresAt - now;
      if (left <= 0) {
        if (credentialCache.get(c.id)?.credentials) credentialCache.delete(c.id);
        throw new Error(`The credentials of S3 connection "${c.name}" have expired.`);
      }
      lifetime = Math.max(60, Math.floor(Math.min(SIGNED_LIFETIME_SECS * 1000, left) / 1000));
    }
    const keep = !request.query && !guessed;
    const cacheKey = `${c.id}\u0000${url}`;
    const signer = `${credentials.accessKeyId}\u0000${credentials.sessionToken ?? ''}`;
    const held = keep ? signedUrls.get(cacheKey) : undefined;
    if (held && held.signer === signer && held.expiresAt - now > KEEP_SIGNED_WHILE_MS) return held.url;
    const signed = await presignUrl(url, credentials, region, lifetime, amzDate(new Date(now)));
    // Caches emptied meanwhile: the credentials may be stale, so sign once more.
    if (generation !== started && attempt === 0) continue;
    if (keep && generation === started) {
      signedUrls.delete(cacheKey);
      signedUrls.set(cacheKey, { url: signed, expiresAt: now + lifetime * 1000, signer });
      while (signedUrls.size > MAX_SIGNED_URLS) signedUrls.delete(signedUrls.keys().next().value as string);
    }
    return signed;
  }
}

/** "Test connection": what the settings show, or an error with the reason. */
export async function testConnection(c: S3Connection): Promise<string> {
  const copy = { ...c, id: `test-${c.id}` };
  credentialCache.delete(copy.id);
  const bucket = c.buckets.find((b) => !b.includes('*'));
  if (!bucket) {
    if (c.source === 'anonymous') return 'Anonymous access needs no credentials.';
    const credentials = await connectionCredentials(copy);
    return `Credentials resolved (access key …${credentials?.accessKeyId.slice(-4) ?? ''}). Add a bucket name to test access.`;
  }
  const url = await signedS3Url(copy, { bucket, query: { 'list-type': '2', 'max-keys': '1' } });
  const answer = await s3Get(url, 30);
  if (answer.status === 200) return `Connected: listed bucket ${bucket}.`;
  throw s3Failure(copy, bucket, answer);
}

// S3 error codes that mean the credentials a URL was signed with are stale.
const STALE_CREDENTIALS = new Set(['ExpiredToken', 'InvalidToken', 'TokenRefreshRequired']);

/**
 * An S3 error message as it may be shown: S3 may echo the request in it, so
 * addresses and the values of query parameters (a signed URL's token) go.
 */
export function plainS3Message(message: string): string {
  return message
    .replace(/\b[a-z][a-z0-9+.-]*:\/\/\S*/gi, '…')
    .replace(/([?&]?[\w.-]+=)[^\s&]+/g, '$1…')
    .slice(0, 300);
}

/** A region from S3's redirect endpoint ("b.s3.eu-west-2.amazonaws.com", "s3-eu-west-2.…"). */
function endpointRegion(endpoint: string | null): string | null {
  if (/(?:^|\.)s3(?:-external-1)?\.amazonaws\.com$/.test(endpoint ?? '')) return 'us-east-1';
  return /(?:^|\.)s3[.-]([a-z]{2}(?:-[a-z]+)+-\d+)\.amazonaws\.com(?:\.cn)?$/.exec(endpoint ?? '')?.[1] ?? null;
}

/**
 * The error of a failed S3 answer: the S3 error's code and message, or the
 * status. A refusal (403) or an answer that the session token is stale also
 * forgets the connection's credentials and signed URLs, so that the next
 * request resolves and signs afresh. A bucket of another region is named.
 */
export function s3Failure(c: S3Connection, bucket: string, answer: S3Answer): Error {
  const error = s3Error(answer.body);
  if (answer.status === 403 || (error && STALE_CREDENTIALS.has(error.code))) invalidateConnection(c, bucket);
  if (!error) return new Error(`S3 answered HTTP ${answer.status}.`);
  const region = error.region ?? endpointRegion(error.endpoint);
  const where = answer.status === 301 && region ? ` The bucket ${bucket} is in the region ${region}: set it as the connection's region.` : '';
  return new Error(`${error.code}: ${plainS3Message(error.message)}${where}`);
}

export interface S3Listing {
  prefixes: string[];
  objects: { key: string; size: number }[];
  /** The folder holds more entries than the listing shows. */
  truncated: boolean;
  /** The listing stopped because the server sent a continuation token again. */
  repeatedToken: boolean;
}

/** The most pages of a folder listed (1,000 entries each): 10,000 entries. */
export const MAX_LISTING_PAGES = 10;

/**
 * One level of a bucket under `prefix` (folders end in "/"), page after page
 * up to MAX_LISTING_PAGES. A server that hands back a continuation token it
 * already gave would send the same pages round and round: the listing stops
 * there. An entry a server lists twice is shown once.
 */
export async function listS3(c: S3Connection, bucket: string, prefix: string): Promise<S3Listing> {
  const listing: S3Listing = { prefixes: [], objects: [], truncated: false, repeatedToken: false };
  const seen = new Set<string>();
  const tokens = new Set<string>();
  let token: string | null = null;
  for (let page = 0; page < MAX_LISTING_PAGES; page += 1) {
    const query: Record<string, string> = { 'list-type': '2', delimiter: '/', prefix, ...(token ? { 'continuation-token': token } : {}) };
    const url = await signedS3Url(c, { bucket, query });
    const answer = await s3Get(url, 30);
    if (answer.status !== 200) throw s3Failure(c, bucket, answer);
    const doc = new DOMParser().parseFromString(new TextDecoder().decode(answer.body), 'application/xml');
    const text = (parent: Element | Document, name: string) => parent.getElementsByTagName(name)[0]?.textContent ?? '';
    for (const p of doc.getElementsByTagName('CommonPrefixes')) {
      const folder = text(p, 'Prefix');
      if (folder && !seen.has(folder)) listing.prefixes.push(folder);
      seen.add(folder);
    }
    for (const o of doc.getElementsByTagName('Contents')) {
      const key = text(o, 'Key');
      if (key && key !== prefix && !seen.has(key)) listing.objects.push({ key, size: Number(text(o, 'Size') || 0) });
      seen.add(key);
    }
    token = text(doc, 'IsTruncated') === 'true' ? text(doc, 'NextContinuationToken') || null : null;
    if (!token) return listing;
    if (tokens.has(token)) {
      listing.repeatedToken = true;
      break;
    }
    tokens.add(token);
  }
  listing.truncated = true;
  return listing;
}

/** What a listing that stopped short says under its entries (null when it is whole). */
export function listingNote(listing: S3Listing): string | null {
  if (!listing.truncated) return null;
  const shown = (listing.prefixes.length + listing.objects.length).toLocaleString('en-US');
  const why = listing.repeatedToken ? 'The storage server sent the same continuation token twice, so the listing stopped. ' : '';
  return `${why}Only the first ${shown} entries of this folder are shown.`;
}
