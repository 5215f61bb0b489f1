// AWS Signature Version 4 in the page, with WebCrypto: the Authorization
// header form (for the published signature test suite) and the query-string
// form that S3 object URLs use, so that a signed URL can be fetched by any
// client without extra headers.

export interface SigningKeys {
  accessKeyId: string;
  secretAccessKey: string;
  sessionToken?: string;
}

export interface SignableRequest {
  method: string;
  /** The URL to sign; its path is taken as written (already encoded). */
  url: string;
  /** Headers to sign, besides host (which comes from the URL). */
  headers?: Record<string, string>;
  body?: string;
  /** S3 signs the path as it is; other services normalise it first. */
  normalizePath?: boolean;
}

const encoder = new TextEncoder();

function hex(bytes: ArrayBuffer): string {
  return [...new Uint8Array(bytes)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

export async function sha256Hex(text: string): Promise<string> {
  return hex(await crypto.subtle.digest('SHA-256', encoder.encode(text)));
}

async function hmac(key: ArrayBuffer | Uint8Array<ArrayBuffer>, message: string): Promise<ArrayBuffer> {
  const imported = await crypto.subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return crypto.subtle.sign('HMAC', imported, encoder.encode(message));
}

/** RFC 3986 encoding of every byte but A-Z a-z 0-9 - . _ ~ (and "/" when asked). */
export function uriEncode(text: string, keepSlash = false): string {
  let out = '';
  for (const byte of encoder.encode(text)) {
    const c = String.fromCharCode(byte);
    if (/[A-Za-z0-9\-._~]/.test(c) || (keepSlash && c === '/')) out += c;
    else out += `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
  }
  return out;
}

/** Percent-decoded; in a query a "+" is a blank, in a path it is itself. */
function decodeComponent(text: string, plusIsBlank = false): string {
  try {
    return decodeURIComponent(plusIsBlank ? text.replace(/\+/g, '%20') : text);
  } catch {
    return text;
  }
}

function normalizedPath(path: string): string {
  const segments: string[] = [];
  for (const segment of path.split('/')) {
    if (segment === '' || segment === '.') continue;
    if (segment === '..') segments.pop();
    else segments.push(segment);
  }
  const trailing = path.length > 1 && path.endsWith('/');
  return `/${segments.join('/')}${trailing && segments.length ? '/' : ''}`;
}

/** The canonical URI: the decoded path encoded once more, segment by segment. */
function canonicalUri(rawPath: string, normalize: boolean): string {
  const decoded = decodeComponent(rawPath || '/');
  const path = normalize ? normalizedPath(decoded) : decoded;
  const encoded = uriEncode(path, true);
  return encoded || '/';
}

function canonicalQuery(search: string): string {
  const pairs: [string, string][] = [];
  for (const part of search.replace(/^\?/, '').split('&')) {
    if (!part) continue;
    const at = part.indexOf('=');
    const name = at < 0 ? part : part.slice(0, at);
    const value = at < 0 ? '' : part.slice(at + 1);
    pairs.push([uriEncode(decodeComponent(name, true)), uriEncode(decodeComponent(value, true))]);
  }
  pairs.sort(([a, av], [b, bv]) => (a < b ? -1 : a > b ? 1 : av < bv ? -1 : av > bv ? 1 : 0));
  return pairs.map(([n, v]) => `${n}=${v}`).join('&');
}

function canonicalValue(value: string): string {
  return value.trim().replace(/[ \t]+/g, ' ');
}

function hostOf(url: URL): string {
  return url.host;
}

/** The path of an absolute URL exactly as written (a parsed URL drops dot segments). */
export function rawUrlPath(url: string): string {
  const path = /^[a-z][a-z0-9+.-]*:\/\/[^/?#]*([^?#]*)/i.exec(url)?.[1];
  return path || '/';
}

export interface Signature {
  canonicalRequest: string;
  stringToSign: string;
  signature: string;
  signedHeaders: string;
  scope: string;
}

async function sign(
  method: string,
  url: URL,
  rawPath: string,
  headers: Record<string, string>,
  payloadHash: string,
  keys: SigningKeys,
  region: string,
  service: string,
  amzDate: string,
  normalize: boolean,
): Promise<Signature> {
  const grouped = new Map<string, string[]>();
  for (const [name, value] of Object.entries(headers)) {
    const key = name.toLowerCase();
    grouped.set(key, [...(grouped.get(key) ?? []), canonicalValue(value)]);
  }
  const names = [...grouped.keys()].sort();
  const canonicalHeaders = names.map((n) => `${n}:${grouped.get(n)!.join(',')}\n`).join('');
  const signedHeaders = names.join(';');
  const canonicalRequest = [
    method,
    canonicalUri(rawPath, normalize),
    canonicalQuery(url.search),
    canonicalHeaders,
    signedHeaders,
    payloadHash,
  ].join('\n');
  const date = amzDate.slice(0, 8);
  const scope = `${date}/${region}/${service}/aws4_request`;
  const stringToSign = ['AWS4-HMAC-SHA256', amzDate, scope, await sha256Hex(canonicalRequest)].join('\n');
  let key = await hmac(encoder.encode(`AWS4${keys.secretAccessKey}`), date);
  key = await hmac(key, region);
  key = await hmac(key, service);
  key = await hmac(key, 'aws4_request');
  const signature = hex(await hmac(key, stringToSign));
  return { canonicalRequest, stringToSign, signature, signedHeaders, scope };
}

/** The "%Y%m%dT%H%M%SZ" form of a time. */
export function amzDate(time: Date): string {
  return time.toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');
}

/** The Authorization header value of a request signed in header form. */
export async function signHeaders(
  request: SignableRequest,
  keys: SigningKeys,
  region: string,
  service: string,
  date: string,
): Promise<Signature & { authorization: string }> {
  const url = new URL(request.url);
  const headers: Record<string, string> = { host: hostOf(url), ...(request.headers ?? {}) };
  const sig = await sign(
    request.method,
    url,
    url.pathname,
    headers,
    await sha256Hex(request.body ?? ''),
    keys,
    region,
    service,
    date,
    request.normalizePath ?? true,
  );
  return {
    ...sig,
    authorization: `AWS4-HMAC-SHA256 Credential=${keys.accessKeyId}/${sig.scope}, SignedHeaders=${sig.signedHeaders}, Signature=${sig.signature}`,
  };
}

/**
 * A URL signed in query-string form ("presigned"), valid for `expiresSecs`
 * from `date`. Only the host header is signed and the payload is unsigned,
 * so a plain GET (with or without a Range header) can use it.
 */
export async function presignUrl(
  rawUrl: string,
  keys: SigningKeys,
  region: string,
  expiresSecs: number,
  date: string,
  service = 's3',
): Promise<string> {
  const url = new URL(rawUrl);
  // The path is signed and sent as written; the parsed URL serves the host
  // and the query only.
  const path = rawUrlPath(rawUrl);
  const scope = `${date.slice(0, 8)}/${region}/${service}/aws4_request`;
  url.searchParams.set('X-Amz-Algorithm', 'AWS4-HMAC-SHA256');
  url.searchParams.set('X-Amz-Credential', `${keys.accessKeyId}/${scope}`);
  url.searchParams.set('X-Amz-Date', date);
  url.searchParams.set('X-Amz-Expires', String(expiresSecs));
  if (keys.sessionToken) url.searchParams.set('X-Amz-Security-Token', keys.sessionToken);
  url.searchParams.set('X-Amz-SignedHeaders', 'host');
  // URLSearchParams writes blanks as "+"; S3 wants %20 in the signed form.
  url.search = canonicalQuery(url.search);
  const sig = await sign('GET', url, path, { host: hostOf(url) }, 'UNSIGNED-PAYLOAD', keys, region, service, date, false);
  return `${url.origin}${path}${url.search}&X-Amz-Signature=${sig.signature}`;
}
