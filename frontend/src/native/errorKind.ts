// How the page reads a failed network call: its kind (for hints and
// diagnostics), the HTTP status a native error carries, and whether the
// native address guard refused it.
import { errorMessage } from '../log';
import { isNativeShell } from './bridge';
import WORDS from './networkErrorWords.json';
import { withoutUrls } from './redact';

export type ErrorKind = 'abort' | 'timeout' | 'network' | 'unknown';

export interface ClassifiedError {
  kind: ErrorKind;
  label: string;
  hint?: string;
}

const TIMEOUT_HINT =
  'The request exceeded its time limit. The host may be slow, unreachable, or blocked by a firewall or proxy.';
const FETCH_HINT =
  'The request could not be completed. This is usually a CORS rejection (the server sent no Access-Control-Allow-Origin header for this origin, or rejected the preflight because of a request header), a TLS/certificate error, blocked mixed content, or an unreachable host.';
const FETCH_HINT_NATIVE =
  "Check the server's CORS policy (including which request headers it allows), its certificate, and any firewall or proxy rules.";
const FETCH_HINT_BROWSER =
  "Try the desktop app, whose native requests are not subject to browser CORS, or check the host's certificate, firewall, and proxy rules.";
const NETWORK_HINT =
  "The request could not be completed. This is usually a TLS/certificate error, a DNS failure, a refused connection, or an unreachable host. Check the host's certificate, firewall, and proxy rules.";

/**
 * The lower-case wordings that make an error text (its addresses blanked) a
 * time-out or a network failure. They cover the native client's own texts
 * (libcurl's: "Couldn't connect to server", "Could not resolve host: …",
 * "Operation timed out after …", "SSL certificate problem: …"; the address
 * guard's "Could not resolve host …") besides the common ones of other HTTP
 * stacks. The native tests check this same table against the client's real
 * failures.
 */
export const ERROR_WORDS: { readonly timeout: readonly string[]; readonly network: readonly string[] } = WORDS;

export function classifyError(error: unknown, native = isNativeShell()): ClassifiedError {
  const name = (error as { name?: unknown } | null)?.name;
  if (name === 'AbortError') return { kind: 'abort', label: 'aborted' };
  const timeout: ClassifiedError = { kind: 'timeout', label: 'timed out', hint: TIMEOUT_HINT };
  if (name === 'TimeoutError') return timeout;
  const message = errorMessage(error).toLowerCase();
  if (message.includes('failed to fetch') || message.includes('load failed')) {
    return {
      kind: 'network',
      label: 'network/TLS/CORS',
      hint: `${FETCH_HINT} ${native ? FETCH_HINT_NATIVE : FETCH_HINT_BROWSER}`,
    };
  }
  const own = withoutUrls(message);
  if (ERROR_WORDS.timeout.some((word) => own.includes(word))) return timeout;
  if (ERROR_WORDS.network.some((word) => own.includes(word))) return { kind: 'network', label: 'network', hint: NETWORK_HINT };
  return { kind: 'unknown', label: 'request failed' };
}

/** The status of a native "Request failed with status 404 Not Found" error, or null. */
export function statusFromNativeError(error: unknown): number | null {
  const match = /Request failed with status (\d{3})\b/.exec(errorMessage(error));
  return match ? Number(match[1]) : null;
}

const REFUSALS = ['Refusing to fetch', 'Unsupported URL scheme', 'Invalid URL', 'URL has no host'];

/** A refusal by the native address guard: never retried with the web view's fetch. */
export function isGuardRefusal(error: unknown): boolean {
  const message = errorMessage(error);
  return REFUSALS.some((text) => message.includes(text));
}
