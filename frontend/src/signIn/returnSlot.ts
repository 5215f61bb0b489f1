// Sign-in returns. A sign-in started in the system browser comes back as a
// link on the application's own scheme, "org.quillmor.desktop:/oauth/callback"
// with `state`, `iss` and either `code` or `error`, delivered by the deep-link
// plugin. One sign-in at a time may wait for it, in the single return slot.
// In a browser the same sign-ins end at the relay page instead.

import { isNativeShell } from '../native/bridge';

export const APP_SCHEME = 'org.quillmor.desktop';
const RETURN_PATH = '/oauth/callback';
const RETURN_KEYS = new Set(['code', 'error', 'error_description', 'state', 'iss']);
const MAX_RETIRED = 32;

export type ReturnFailure = 'malformed' | 'timeout' | 'state-mismatch' | 'issuer-mismatch' | 'access-denied' | 'restart-required';

export class SignInReturnError extends Error {
  constructor(readonly reason: ReturnFailure) {
    super(reason);
    this.name = 'SignInReturnError';
  }
}

export interface ReturnLink {
  state: string;
  issuer: string;
  code?: string;
  error?: string;
}

interface PendingReturn {
  state: string;
  issuer: string;
  expiresAt: number;
  resolve(code: string): void;
  reject(error: SignInReturnError): void;
  timer: ReturnType<typeof setTimeout>;
}

let pending: PendingReturn | null = null;
let retired: string[] = [];
let listening = false;
let lateReturn: (() => void) | null = null;

/** Where a sign-in of this page asks to be sent back to. */
export function redirectAddress(): string {
  return isNativeShell() ? `${APP_SCHEME}:${RETURN_PATH}` : `${window.location.origin}/oauth-callback.html`;
}

/** Whether a sign-in waits for its return now. */
export function returnSlotTaken(): boolean {
  return pending !== null;
}

/** The deep-link listener is in place (desktop start-up). */
export function markReturnListenerReady(): void {
  listening = true;
}

/** Called for a valid return that no sign-in waited for (an earlier run's). */
export function onReturnWithoutSignIn(handler: () => void): void {
  lateReturn = handler;
}

function retire(state: string): void {
  retired.push(state);
  if (retired.length > MAX_RETIRED) retired = retired.slice(-MAX_RETIRED);
}

function isOwnScheme(url: string): boolean {
  return url.toLowerCase().startsWith(`${APP_SCHEME}:`);
}

/**
 * The return in `url`, or null when it breaks a rule. `expectIssuer`: true
 * when `iss` must be there, false when it must not, null when either will do.
 */
export function parseReturnLink(url: string, expectIssuer: boolean | null): ReturnLink | null {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.protocol !== `${APP_SCHEME}:` || parsed.host !== '' || parsed.username !== '' || parsed.password !== '')
    return null;
  if (parsed.hash !== '' || url.includes('#') || parsed.pathname !== RETURN_PATH) return null;
  const params = new URLSearchParams(parsed.search);
  const seen = new Set<string>();
  for (const key of params.keys()) {
    if (!RETURN_KEYS.has(key) || seen.has(key)) return null;
    seen.add(key);
  }
  const state = params.get('state');
  const issuer = params.get('iss');
  const code = params.get('code');
  const error = params.get('error');
  if (!state) return null;
  if (expectIssuer === true ? !issuer : expectIssuer === false ? issuer !== null : issuer === '') return null;
  if ((code ? 1 : 0) + (error ? 1 : 0) !== 1 || (code !== null && error !== null)) return null;
  if (params.has('error_description') && error === null) return null;
  return { state, issuer: issuer ?? '', ...(code ? { code } : { error: error as string }) };
}

function end(slot: PendingReturn, outcome: string | ReturnFailure, success: boolean): void {
  if (pending === slot) pending = null;
  clearTimeout(slot.timer);
  retire(slot.state);
  if (success) slot.resolve(outcome);
  else slot.reject(new SignInReturnError(outcome as ReturnFailure));
}

/**
 * Waits for the return of a sign-in with this state (and issuer: '' when the
 * sign-in has none). Fails at once when another sign-in waits, or when the
 * deep-link listener never came up.
 */
export function waitForReturn(state: string, issuer: string, timeoutMs: number): { completion: Promise<string>; cancel(): void } {
  if (pending) return { completion: Promise.reject(new SignInReturnError('malformed')), cancel: () => {} };
  if (!listening) return { completion: Promise.reject(new SignInReturnError('restart-required')), cancel: () => {} };
  let slot!: PendingReturn;
  const completion = new Promise<string>((resolve, reject) => {
    slot = { state, issuer, expiresAt: Date.now() + timeoutMs, resolve, reject, timer: setTimeout(() => end(slot, 'timeout', false), timeoutMs) };
  });
  pending = slot;
  return { completion, cancel: () => pending === slot && end(slot, 'malformed', false) };
}

/** Handles one delivered URL; true when it is a sign-in return of this application. */
export function acceptLink(url: string): boolean {
  if (!isOwnScheme(url)) return false;
  const slot = pending;
  // A retired state is ignored whatever the pending sign-in expects of the
  // issuer: an old return delivered again must not end a newer sign-in.
  const anyIssuer = parseReturnLink(url, null);
  if (anyIssuer && retired.includes(anyIssuer.state)) return true;
  const link = parseReturnLink(url, slot ? slot.issuer !== '' : true);
  if (!slot) {
    if (link) lateReturn?.();
    return true;
  }
  if (!link) end(slot, 'malformed', false);
  else if (Date.now() > slot.expiresAt) end(slot, 'timeout', false);
  else if (link.state !== slot.state) end(slot, 'state-mismatch', false);
  else if (link.issuer !== slot.issuer) end(slot, 'issuer-mismatch', false);
  else if (link.code) end(slot, link.code, true);
  else end(slot, 'access-denied', false);
  return true;
}

export function resetReturnSlotForTests(): void {
  if (pending) clearTimeout(pending.timer);
  pending = null;
  retired = [];
  listening = false;
  lateReturn = null;
}
