// The network functions that plugins get on their host object in the shell:
// a fetch without cross-origin limits (through the native plugin proxy),
// downloads with progress and cancellation into a picked folder, a file the
// user chooses or memory, folder picking, and writes of page data into a
// picked folder.
import { errorMessage } from '../log';
import { base64ToBytes, bytesToBase64 } from './base64';
import { invoke } from './bridge';
import { abortReason, cancellableCall, raceAbort } from './cancellable';
import { takeDiagnosticMarkers, markedLevel } from './diagnosticMarkers';
import { recordDiagnostic } from './diagnostics';
import { bytesOf } from './localFiles';
import { redactText, redactUrl } from './redact';

interface ProxyAnswer {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  body: string;
}

const NO_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

/** A drop-in for the web view's fetch that sends the request through the native plugin proxy. */
export async function nativeFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const request = new Request(input, init);
  const signal = init?.signal ?? request.signal;
  if (signal?.aborted) throw abortReason(signal);
  const headers = new Headers(request.headers);
  const markers = takeDiagnosticMarkers(headers);
  const body = request.body ? new Uint8Array(await request.arrayBuffer()) : null;
  const record = {
    url: request.url,
    method: request.method,
    headers: [...headers.entries()],
    ...(body ? { body: bytesToBase64(body) } : {}),
  };
  const base = { category: 'network', method: request.method, source: 'native plugin fetch', url: redactUrl(request.url) };
  const started = performance.now();

  const call = cancellableCall<null>('cancel_plugin_http_request', 'Failed to cancel native plugin request');
  const native = invoke<ProxyAnswer>('plugin_http_request', {
    request: record,
    requestId: call.requestId,
    ready: call.channel,
  });
  let answer: ProxyAnswer;
  try {
    answer = await raceAbort(call, signal, native);
  } catch (error) {
    if (signal?.aborted) throw error;
    const text = errorMessage(error);
    recordDiagnostic({
      ...base,
      level: markedLevel(markers),
      message: `${request.method} plugin request failed`,
      detail: redactText(text),
      durationMs: performance.now() - started,
    });
    throw new TypeError(text);
  }
  recordDiagnostic({
    ...base,
    level: markedLevel(markers, answer.status),
    message: `${request.method} ${answer.status}`,
    status: answer.status,
    durationMs: performance.now() - started,
  });
  const withoutBody = NO_BODY_STATUSES.has(answer.status) || request.method.toUpperCase() === 'HEAD';
  const response = new Response(withoutBody ? null : (base64ToBytes(answer.body) as BlobPart), {
    status: answer.status,
    statusText: answer.statusText,
    headers: answer.headers,
  });
  Object.defineProperty(response, 'url', { value: answer.url });
  return response;
}

export type DownloadTarget = 'save' | 'folder' | 'memory';

export interface DownloadOptions {
  target?: DownloadTarget;
  folderId?: string;
  headers?: Record<string, string>;
  fileName?: string;
  signal?: AbortSignal;
  onProgress?(received: number, total: number | null): void;
}

export interface DownloadResult {
  path: string | null;
  size: number;
  data: Uint8Array | null;
}

interface DownloadProgress {
  received: number;
  total?: number | null;
}

/** Downloads `url` natively with progress; null when the user cancelled the save dialog. */
export async function downloadRemoteFile(url: string, options: DownloadOptions = {}): Promise<DownloadResult | null> {
  const { signal, target } = options;
  if (signal?.aborted) throw abortReason(signal);
  if (target === 'folder' && !options.folderId)
    throw new TypeError('A folder download needs the folderId from pickDownloadFolder.');
  const call = cancellableCall<DownloadProgress>('cancel_remote_download', 'Failed to cancel a native download', (message) =>
    options.onProgress?.(message.received, message.total ?? null),
  );
  const request = {
    url,
    headers: Object.entries(options.headers ?? {}),
    ...(options.fileName !== undefined ? { fileName: options.fileName } : {}),
    save: target === 'save',
    ...(target === 'folder' ? { folderId: options.folderId } : {}),
  };
  const native = invoke<{ path: string | null; size: number } | null>('download_remote_file', {
    request,
    requestId: call.requestId,
    progress: call.channel,
  });
  const answer = await raceAbort(call, signal, native);
  if (answer === null) return null;
  if (target === 'memory') {
    const data = bytesOf(await invoke('take_cached_download', { requestId: call.requestId }));
    return { path: null, size: answer.size, data };
  }
  // Another or no target is sent like "memory"; its cached copy stays for the
  // native side's cache folder, as nothing asked for the bytes.
  return { path: answer.path, size: answer.size, data: null };
}

export interface PickedFolder {
  id: string;
  path: string;
}

export function pickDownloadFolder(): Promise<PickedFolder | null> {
  return invoke<PickedFolder | null>('pick_download_folder');
}

export const FOLDER_WRITE_LIMIT = 52428800;

function limitError(size: number): RangeError {
  return new RangeError(`writeFileToFolder data exceeds the 50 MiB limit (received ${size} bytes).`);
}

async function bytesForWrite(data: unknown): Promise<Uint8Array> {
  if (typeof data === 'string') return new TextEncoder().encode(data);
  if (data instanceof Blob) {
    if (data.size > FOLDER_WRITE_LIMIT) throw limitError(data.size);
    return new Uint8Array(await data.arrayBuffer());
  }
  if (data instanceof ArrayBuffer) return new Uint8Array(data.slice(0));
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength));
  throw new TypeError('Unsupported data type for writeFileToFolder; expected string, Blob, ArrayBuffer, or ArrayBufferView.');
}

export interface FolderWriteOptions {
  subfolder?: string;
}

/** Writes `data` under `fileName` into a picked folder (or one subfolder of it). */
export async function writeFileToFolder(
  folderId: string,
  fileName: string,
  data: unknown,
  options: FolderWriteOptions = {},
): Promise<{ path: string; size: number }> {
  if (typeof folderId !== 'string' || !folderId)
    throw new TypeError('writeFileToFolder requires a valid folderId from pickDownloadFolder.');
  if (typeof fileName !== 'string' || !fileName) throw new TypeError('writeFileToFolder requires a non-empty fileName.');
  if (options.subfolder !== undefined && typeof options.subfolder !== 'string')
    throw new TypeError('writeFileToFolder subfolder must be a string.');
  const bytes = await bytesForWrite(data);
  if (bytes.length > FOLDER_WRITE_LIMIT) throw limitError(bytes.length);
  // Header values must be printable ASCII: the native side decodes them.
  const headers: Record<string, string> = {
    'x-folder-id': encodeURIComponent(folderId),
    'x-file-name': encodeURIComponent(fileName),
    ...(options.subfolder !== undefined ? { 'x-subfolder': encodeURIComponent(options.subfolder) } : {}),
  };
  return invoke<{ path: string; size: number }>('write_file_to_folder', bytes, { headers });
}
