// The fetches that plugins make through their host object: a vector file by
// URL ("Add Vector Layer") and resource bytes ("plugin resource"). In the
// shell they go through the native fetch, which has no cross-origin limits,
// and fall back to the web view's fetch by fixed rules; a refusal of the
// native address guard is never retried.
import { errorMessage } from '../log';
import { isNativeShell } from '../native/bridge';
import { classifyError, isGuardRefusal, statusFromNativeError } from '../native/errorKind';
import { readLocalBytes } from '../native/localFiles';
import { fetchUrlBytes } from '../native/urlFetch';

const VECTOR_TIMEOUT_MS = 180_000;
const RESOURCE_RETRY_TIMEOUT_MS = 10_000;

async function webFetchBytes(url: string, timeoutMs?: number): Promise<Uint8Array> {
  const response = await fetch(url, timeoutMs ? { signal: AbortSignal.timeout(timeoutMs) } : {});
  if (!response.ok) throw new Error(`HTTP ${response.status} ${response.statusText}`.trim());
  return new Uint8Array(await response.arrayBuffer());
}

function lastPathSegment(url: string): string {
  try {
    const segments = new URL(url).pathname.split('/').filter(Boolean);
    return decodeURIComponent(segments[segments.length - 1] ?? '') || 'download';
  } catch {
    return 'download';
  }
}

const isPresignedS3 = (url: string) => /[?&]X-Amz-Signature=/i.test(url);

const vectorFetches = new Map<string, Promise<File | null>>();

async function fetchVector(url: string): Promise<File | null> {
  const wrap = (bytes: Uint8Array) => new File([bytes as BlobPart], lastPathSegment(url));
  if (!isNativeShell()) return wrap(await webFetchBytes(url));
  try {
    return wrap(await fetchUrlBytes(url, { context: 'Add Vector Layer', timeoutSecs: 180 }));
  } catch (error) {
    if (isGuardRefusal(error)) throw error;
  }
  try {
    return wrap(await webFetchBytes(url, VECTOR_TIMEOUT_MS));
  } catch {
    // One more try for an address that only the browser can sign.
  }
  if (isPresignedS3(url)) {
    try {
      return wrap(await webFetchBytes(url, VECTOR_TIMEOUT_MS));
    } catch {
      return null;
    }
  }
  return null;
}

/** A vector file by URL, or null when no route reached it; one fetch per URL at a time. */
export function fetchVectorUrl(url: string): Promise<File | null> {
  const running = vectorFetches.get(url);
  if (running) return running;
  const started = fetchVector(url).finally(() => vectorFetches.delete(url));
  vectorFetches.set(url, started);
  return started;
}

const isLocalPath = (url: string) => url.startsWith('file://') || !/^[a-z][a-z0-9+.-]*:/i.test(url);

/** Resource bytes for a plugin: local paths read as local files, the rest fetched. */
export async function fetchArrayBuffer(url: string): Promise<ArrayBuffer> {
  const copy = (bytes: Uint8Array) => bytes.slice().buffer as ArrayBuffer;
  if (!isNativeShell()) return copy(await webFetchBytes(url));
  if (isLocalPath(url)) return copy(await readLocalBytes(url.startsWith('file://') ? decodeURIComponent(new URL(url).pathname) : url));
  try {
    return copy(await fetchUrlBytes(url, { context: 'plugin resource' }));
  } catch (nativeError) {
    if (isGuardRefusal(nativeError)) throw nativeError;
    const status = statusFromNativeError(nativeError);
    if (status !== null && status !== 401 && status !== 403) throw nativeError;
    const kind = classifyError(nativeError).kind;
    const limited =
      kind === 'timeout' || kind === 'network' || errorMessage(nativeError).includes('error sending request');
    try {
      return copy(await webFetchBytes(url, limited ? RESOURCE_RETRY_TIMEOUT_MS : undefined));
    } catch (webError) {
      throw /^HTTP \d{3}/.test(errorMessage(webError)) ? webError : nativeError;
    }
  }
}
