// The fetch that every ArcGIS REST request of the page goes through. In the
// shell it is the adapter below, which sends the request through the native
// ArcGIS proxy (no cross-origin limits; write, token and redirect rules
// enforced natively); elsewhere, and until it is installed, the web view's.
import { base64ToBytes, bytesToBase64 } from './base64';
import { invoke, isNativeShell } from './bridge';
import { cancellableCall, raceAbort } from './cancellable';

type FetchFunction = (input: RequestInfo | URL, init?: RequestInit) => Promise<Response>;

const SHAPES_REFUSED =
  'Native ArcGIS fetch only supports GET without headers or a body, form-encoded POST, or a FormData upload.';
const NO_BODY_STATUSES = new Set([204, 205, 304]);

let arcgisFetchFunction: FetchFunction = (input, init) => fetch(input, init);

/** The fetch ArcGIS REST requests use. */
export function arcgisFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  return arcgisFetchFunction(input, init);
}

function headerPairs(headers: HeadersInit | undefined): [string, string][] {
  return [...new Headers(headers ?? {}).entries()];
}

interface ArcGISAnswer {
  status: number;
  body: string;
  bodyBase64?: string;
  contentType?: string;
}

type BodyArguments = { body: string } | { bodyBase64: string; contentType: string } | Record<string, never>;

/** Which of the three accepted shapes `init` is, as the command's body arguments. */
async function bodyArguments(init: RequestInit): Promise<BodyArguments> {
  const method = (init.method ?? 'GET').toUpperCase();
  const headers = headerPairs(init.headers);
  const body = init.body ?? null;
  if (method === 'GET' && headers.length === 0 && body === null) return {};
  if (method === 'POST' && typeof body === 'string') {
    const form = headers.length === 1 && headers[0][0] === 'content-type' && headers[0][1] === 'application/x-www-form-urlencoded';
    if (form) return { body };
  }
  if (method === 'POST' && body instanceof FormData && headers.length === 0) {
    // The web view's own multipart encoding, boundary and all.
    const encoded = new Request('http://localhost/', { method: 'POST', body });
    const contentType = encoded.headers.get('content-type') ?? '';
    if (!contentType.startsWith('multipart/form-data')) throw new Error('Could not encode the ArcGIS upload.');
    return { bodyBase64: bytesToBase64(new Uint8Array(await encoded.arrayBuffer())), contentType };
  }
  throw new Error(SHAPES_REFUSED);
}

/** The adapter: a fetch-compatible function on top of fetch_arcgis_response. */
export async function nativeArcGISFetch(input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> {
  const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
  const signal = init.signal ?? undefined;
  if (signal?.aborted) throw signal.reason;
  const body = await bodyArguments(init);
  const call = cancellableCall<null>('cancel_arcgis_request', 'Failed to cancel native ArcGIS request');
  const native = invoke<ArcGISAnswer>('fetch_arcgis_response', {
    url,
    requestId: call.requestId,
    ready: call.channel,
    ...body,
  });
  const answer = await raceAbort(call, signal, native);
  const content = NO_BODY_STATUSES.has(answer.status)
    ? null
    : answer.bodyBase64 !== undefined
      ? (base64ToBytes(answer.bodyBase64) as BlobPart)
      : answer.body;
  return new Response(content, {
    status: answer.status,
    headers: answer.contentType !== undefined ? { 'content-type': answer.contentType } : {},
  });
}

/** Makes ArcGIS requests go through the native proxy; in the shell only. */
export function installNativeArcGISFetch(): void {
  if (!isNativeShell()) return;
  arcgisFetchFunction = nativeArcGISFetch;
}
