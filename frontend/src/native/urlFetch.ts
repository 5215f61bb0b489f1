// The page's wrappers of the native URL-fetch commands. Each call is timed and
// leaves one diagnostics record; the answer or error passes on unchanged.
import { errorMessage } from '../log';
import { invoke } from './bridge';
import { bytesOf } from './localFiles';
import { recordDiagnostic } from './diagnostics';
import { classifyError } from './errorKind';
import { redactText, redactUrl } from './redact';

export interface FetchOptions {
  /** A label for the diagnostics log; never sent. */
  context?: string;
  timeoutSecs?: number;
  maxBytes?: number;
}

export interface UrlFetchResponse {
  status: number;
  contentType: string | null;
  body: Uint8Array;
}

type Command = 'fetch_url_bytes' | 'fetch_url_response' | 'resolve_url_redirect';

function argsFor(url: string, options: FetchOptions): Record<string, unknown> {
  return {
    url,
    ...(options.timeoutSecs !== undefined ? { timeoutSecs: options.timeoutSecs } : {}),
    ...(options.maxBytes !== undefined ? { maxBytes: options.maxBytes } : {}),
  };
}

async function measured<T>(command: Command, url: string, options: FetchOptions, args: Record<string, unknown>): Promise<T> {
  const started = performance.now();
  const base = {
    category: 'network',
    method: 'GET',
    source: `native ${command}${options.context ? ` — ${options.context}` : ''}`,
    url: redactUrl(url),
  };
  try {
    const answer = await invoke<T>(command, args);
    recordDiagnostic({ ...base, level: 'info', message: `GET ${command}`, durationMs: performance.now() - started });
    return answer;
  } catch (error) {
    const classified = classifyError(error);
    const text = redactText(errorMessage(error));
    recordDiagnostic({
      ...base,
      level: 'error',
      message: `GET ${command} failed${classified.kind !== 'unknown' ? ` (${classified.label})` : ''}`,
      detail: classified.hint ? `${classified.hint}\n\n${text}` : text,
      durationMs: performance.now() - started,
    });
    throw error;
  }
}

export async function fetchUrlBytes(url: string, options: FetchOptions = {}): Promise<Uint8Array> {
  return bytesOf(await measured<unknown>('fetch_url_bytes', url, options, argsFor(url, options)));
}

export async function fetchUrlResponse(url: string, options: FetchOptions = {}): Promise<UrlFetchResponse> {
  const answer = await measured<{ status: number; content_type: string | null; body: number[] }>(
    'fetch_url_response',
    url,
    options,
    argsFor(url, options),
  );
  return { status: answer.status, contentType: answer.content_type, body: bytesOf(answer.body) };
}

export function resolveUrlRedirect(url: string, options: FetchOptions = {}): Promise<string> {
  return measured<string>('resolve_url_redirect', url, options, { url });
}
