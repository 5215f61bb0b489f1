// How the web-service features reach their services: natively through the
// URL-fetch commands (each call site with its own options, limits and
// messages), and with the web view's fetch when the page runs in a browser.
import { errorMessage } from '../log';
import { isNativeShell } from '../native/bridge';
import { fetchUrlBytes, fetchUrlResponse } from '../native/urlFetch';
import { exceptionTextOf } from '../localData/formats/xml';

export const COVERAGE_LIMIT_BYTES = 134217728;
export const WCS_METADATA_LIMIT_BYTES = 33554432;
export const COVERAGE_SIZE_PROBLEM = 'Choose dimensions from 1 to 4096 pixels. Downloads are limited to 128 MB.';
export const WCS_METADATA_TOO_LARGE =
  'The service returned more metadata than Quillmor can load. Metadata responses are limited to 32 MB.';
export const TIMED_OUT = 'The request timed out.';
export const BROWSER_UNREACHABLE =
  'Could not reach the service. It may not allow cross-origin requests from the browser; try the desktop app.';

const CAPABILITIES_MS = 30_000;
const WFS_MS = 30_000;
const COVERAGE_MS = 120_000;
const KML_MS = 180_000;

export class TimeLimitError extends Error {
  constructor(message = TIMED_OUT) {
    super(message);
    this.name = 'TimeoutError';
  }
}

const abortReason = (signal: AbortSignal) =>
  signal.reason ?? Object.assign(new Error('The request was cancelled.'), { name: 'AbortError' });

/**
 * The work raced against a time limit (when given) and the caller's abort:
 * the loser is not stopped, its late answer is dropped.
 */
export function raced<T>(work: Promise<T>, limitMs: number | null, signal?: AbortSignal, timeoutMessage = TIMED_OUT): Promise<T> {
  // The loser's late failure is dropped, not left unhandled.
  work.catch(() => undefined);
  if (signal?.aborted) return Promise.reject(abortReason(signal));
  return new Promise<T>((resolve, reject) => {
    const timer = limitMs === null ? undefined : setTimeout(() => finish(() => reject(new TimeLimitError(timeoutMessage))), limitMs);
    const onAbort = () => finish(() => reject(abortReason(signal as AbortSignal)));
    const finish = (settle: () => void) => {
      clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
      settle();
    };
    signal?.addEventListener('abort', onAbort, { once: true });
    work.then(
      (value) => finish(() => resolve(value)),
      (error) => finish(() => reject(error)),
    );
  });
}

/** A signal that fires on the caller's abort or after `ms`. */
function limitedSignal(ms: number, signal?: AbortSignal): AbortSignal {
  const timeout = AbortSignal.timeout(ms);
  return signal ? AbortSignal.any([signal, timeout]) : timeout;
}

/**
 * The web view's fetch of a body, read up to `limit` bytes ("Response exceeds
 * the N-byte download limit" beyond); a non-success status fails as the
 * native commands do ("Request failed with status N").
 */
export async function browserBytes(
  url: string,
  options: { limit?: number; signal?: AbortSignal; init?: RequestInit } = {},
): Promise<{ bytes: Uint8Array; contentType: string | null; status: number }> {
  const response = await fetch(url, { ...options.init, ...(options.signal ? { signal: options.signal } : {}) });
  const contentType = response.headers.get('content-type');
  if (!response.ok) throw Object.assign(new Error(`Request failed with status ${response.status}`), { response });
  const limit = options.limit;
  if (limit === undefined || !response.body) return { bytes: new Uint8Array(await response.arrayBuffer()), contentType, status: response.status };
  const reader = response.body.getReader();
  const parts: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.length;
    if (total > limit) {
      await reader.cancel();
      throw new Error(`Response exceeds the ${limit}-byte download limit`);
    }
    parts.push(value);
  }
  const bytes = new Uint8Array(total);
  let offset = 0;
  for (const part of parts) {
    bytes.set(part, offset);
    offset += part.length;
  }
  return { bytes, contentType, status: response.status };
}

/** Text of a body: the charset of its content type, else (XML) the encoding its first 64 bytes declare, else UTF-8. */
export function decodeBody(bytes: Uint8Array, contentType: string | null): string {
  let charset = /charset\s*=\s*"?([^";\s]+)/i.exec(contentType ?? '')?.[1];
  if (!charset) {
    const head = String.fromCharCode(...bytes.subarray(0, 64));
    if (/^(\uFEFF|\xEF\xBB\xBF)?\s*<\?xml/.test(head)) charset = /encoding\s*=\s*["']([^"']+)["']/.exec(head)?.[1];
  }
  try {
    return new TextDecoder(charset ?? 'utf-8').decode(bytes);
  } catch {
    return new TextDecoder('utf-8').decode(bytes);
  }
}

const isTooLarge = (error: unknown) => {
  const text = errorMessage(error);
  return text.includes('download limit') || text.includes('tooLarge');
};

/**
 * Capabilities, coverage descriptions and legends ("OGC GetCapabilities"):
 * 30 s and the caller's abort; `maxBytes` only when the caller gives one.
 * A WCS document over its limit gets the metadata message.
 */
export async function fetchServiceDocument(
  url: string,
  options: { signal?: AbortSignal; maxBytes?: number; wcs?: boolean } = {},
): Promise<{ bytes: Uint8Array; contentType: string | null }> {
  try {
    if (isNativeShell()) {
      const sizing = options.maxBytes !== undefined ? { maxBytes: options.maxBytes } : {};
      const bytes = await raced(fetchUrlBytes(url, { context: 'OGC GetCapabilities', ...sizing }), CAPABILITIES_MS, options.signal);
      return { bytes, contentType: null };
    }
    try {
      return await browserBytes(url, {
        signal: limitedSignal(CAPABILITIES_MS, options.signal),
        ...(options.maxBytes !== undefined ? { limit: options.maxBytes } : {}),
      });
    } catch (error) {
      if ((error as Error)?.name === 'TimeoutError') throw new TimeLimitError();
      if (error instanceof TypeError) throw new Error(BROWSER_UNREACHABLE);
      throw error;
    }
  } catch (error) {
    if (options.wcs && isTooLarge(error)) throw new Error(WCS_METADATA_TOO_LARGE);
    throw error;
  }
}

export async function fetchServiceText(url: string, options: { signal?: AbortSignal; maxBytes?: number; wcs?: boolean } = {}) {
  const { bytes, contentType } = await fetchServiceDocument(url, options);
  return decodeBody(bytes, contentType);
}

/** Whether a failed WFS GetFeature is tried once more. */
export function wfsRetryable(error: unknown): boolean {
  const text = errorMessage(error);
  return text.includes('error sending request') || /^Request failed with status (502|503|504)\b/.test(text);
}

/**
 * WFS GetFeature: 30 s, at most 128 MB, success = 200 to 299; the body
 * decoded by its charset; one retry on a send failure or a 502, 503 or 504.
 */
export async function fetchWfsFeatures(url: string, signal?: AbortSignal): Promise<string> {
  const attempt = async () => {
    if (isNativeShell()) {
      const answer = await raced(
        fetchUrlResponse(url, { context: 'WFS GetFeature', timeoutSecs: 30, maxBytes: COVERAGE_LIMIT_BYTES }),
        WFS_MS,
        signal,
      );
      const text = decodeBody(answer.body, answer.contentType);
      if (answer.status < 200 || answer.status > 299) {
        const problem = exceptionTextOf(text);
        throw new Error(`Request failed with status ${answer.status}${problem ? `: ${problem}` : ''}`);
      }
      return text;
    }
    const { bytes, contentType } = await browserBytes(url, { signal: limitedSignal(WFS_MS, signal), limit: COVERAGE_LIMIT_BYTES });
    return decodeBody(bytes, contentType);
  };
  try {
    return await attempt();
  } catch (error) {
    if (signal?.aborted || !wfsRetryable(error)) throw error;
    return attempt();
  }
}

/** Width and height of a coverage request: whole numbers from 1 to 4096. */
export function checkCoverageSize(width: number, height: number): void {
  const fits = (n: number) => Number.isInteger(n) && n >= 1 && n <= 4096;
  if (!fits(width) || !fits(height)) throw new Error(COVERAGE_SIZE_PROBLEM);
}

const isTiff = (b: Uint8Array) =>
  b.length >= 4 &&
  ((b[0] === 0x49 && b[1] === 0x49 && (b[2] === 42 || b[2] === 43) && b[3] === 0) ||
    (b[0] === 0x4d && b[1] === 0x4d && b[2] === 0 && (b[3] === 42 || b[3] === 43)));

/**
 * WCS GetCoverage: 120 s for the whole request, at most 128 MB; a body that
 * is not a TIFF is refused, with the service's exception text when it sent one.
 */
export async function fetchCoverage(url: string, signal?: AbortSignal): Promise<Uint8Array> {
  let bytes: Uint8Array;
  try {
    bytes = isNativeShell()
      ? await raced(fetchUrlBytes(url, { context: 'WCS GetCoverage', timeoutSecs: 120, maxBytes: COVERAGE_LIMIT_BYTES }), COVERAGE_MS, signal)
      : (await browserBytes(url, { signal: limitedSignal(COVERAGE_MS, signal), limit: COVERAGE_LIMIT_BYTES })).bytes;
  } catch (error) {
    if (isTooLarge(error)) throw new Error(COVERAGE_SIZE_PROBLEM);
    if ((error as Error)?.name === 'TimeoutError') throw new TimeLimitError();
    throw error;
  }
  if (bytes.length > COVERAGE_LIMIT_BYTES) throw new Error(COVERAGE_SIZE_PROBLEM);
  if (!isTiff(bytes)) {
    const problem = exceptionTextOf(decodeBody(bytes.subarray(0, 1 << 20), null));
    throw new Error(`The service did not return a valid GeoTIFF.${problem ? `: ${problem.slice(0, 500)}` : ''}`);
  }
  return bytes;
}

/** KML or KMZ bytes from an address ("KML / KMZ"): 180 s. */
export async function fetchKmlBytes(url: string, signal?: AbortSignal): Promise<Uint8Array> {
  if (isNativeShell()) return raced(fetchUrlBytes(url, { context: 'KML / KMZ', timeoutSecs: 180 }), null, signal);
  return (await browserBytes(url, { signal: limitedSignal(KML_MS, signal) })).bytes;
}

/** Bytes of a catalogue request or resource ("CSW GetRecords", "CSW GeoJSON resource"). */
export async function fetchCatalogueBytes(url: string, context: 'CSW GetRecords' | 'CSW GeoJSON resource', signal?: AbortSignal) {
  if (isNativeShell()) return { bytes: await raced(fetchUrlBytes(url, { context }), null, signal), contentType: null };
  return browserBytes(url, signal ? { signal } : {});
}
