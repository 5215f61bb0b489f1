// Share server sign-in: OAuth 2.0 authorisation code with PKCE (S256).
// Inside the desktop shell the authorisation page opens in the system
// browser and the code comes back as a sign-in return; the refresh token is
// kept in memory and mirrored to the keyring account
// "share.oauth.refreshToken.{issuer}". In a browser a popup ends at the relay
// page and the refresh token lives in session storage. Access tokens live in
// memory only.

import { errorMessage } from '../log';
import { isNativeShell } from '../native/bridge';
import { isNativeDesktop } from '../native/platform';
import { readLocal, writeLocal } from '../credentials/localStore';
import {
  deleteAccount,
  hasPendingWrite,
  isValidAccount,
  onFailedAccountsChange,
  queueChanges,
  reportLasting,
} from '../credentials/store';
import { waitForDesktopSetup } from './desktopSetup';
import { PopupSignInError, codeChallenge, openSignInPopup, randomUrlSafe, waitForPopup } from './popup';
import { SignInReturnError, onReturnWithoutSignIn, redirectAddress } from './returnSlot';
import { configuredShareIssuer, issuerOf } from './shareServer';
import { postTokenForm } from './shareTransport';
import { BrowserLaunchError, signInInSystemBrowser } from './systemBrowser';

export type ShareErrorCode =
  | 'refresh-unavailable'
  | 'popup-blocked'
  | 'cancelled'
  | 'access-denied'
  | 'timeout'
  | 'already-pending'
  | 'setup-failed'
  | 'restart-required'
  | 'sign-out-incomplete'
  | 'not-configured'
  | 'exchange-failed'
  | 'state-mismatch'
  | 'issuer-mismatch'
  | 'malformed'
  | 'unsupported'
  | 'crypto-unavailable';

const MESSAGES: Partial<Record<ShareErrorCode, string>> = {
  'refresh-unavailable': 'Could not refresh your session. Check your connection and try again.',
  'popup-blocked': 'Your browser blocked the sign-in window. Allow popups for this site and try again.',
  cancelled: 'Sign-in was cancelled.',
  'access-denied': 'Sign-in was cancelled.',
  timeout: 'Sign-in took too long. Please try again.',
  'already-pending': 'A sign-in window is already open.',
  'setup-failed':
    'Desktop sign-in could not start. Restart the app and check that the installed app can open links and reach the share server. Pasted API tokens remain available.',
  'restart-required':
    'This sign-in link opened after Quillmor restarted. Start sign-in again here; the earlier authorization code cannot be used.',
  'sign-out-incomplete':
    'You are signed out, but the saved sign-in could not be removed from your system keychain, so it may be restored the next time Quillmor starts. Check that your keychain is available, then sign in and sign out again.',
  'not-configured': 'This deployment has no project sharing server configured.',
};

export function shareErrorMessage(code: ShareErrorCode): string {
  return MESSAGES[code] ?? 'Sign-in failed. Please try again.';
}

export class ShareOAuthError extends Error {
  constructor(
    readonly code: ShareErrorCode,
    message: string = shareErrorMessage(code),
  ) {
    super(message);
    this.name = 'ShareOAuthError';
  }
}

export interface ShareSignInStatus {
  issuer: string | null;
  sessionRevision: number;
  pending: boolean;
  startupError: 'restart-required' | null;
  setupError: boolean;
  desktopSessionOnly: boolean;
}

type Kind = 'project' | 'management';
const SCOPES: Record<Kind, string> = { project: 'read:projects write:projects share:public', management: 'manage:sessions' };
const DESKTOP_CLIENT_ID = 'quillmor-desktop';
const BROWSER_CLIENT_ID = 'quillmor-web';
const RETURN_TIMEOUT_MS = 300_000;
const DEFAULT_EXPIRES_S = 600;
const ACCESS_MARGIN_MS = 30_000;
export const UNSAVED_ISSUERS_KEY = 'quillmor.share.oauth.unsavedIssuers';
const MARKER_MALFORMED = 'The saved sign-in marker is malformed.';

let status: ShareSignInStatus = {
  issuer: null,
  sessionRevision: 0,
  pending: false,
  startupError: null,
  setupError: false,
  desktopSessionOnly: false,
};
const listeners = new Set<(status: ShareSignInStatus) => void>();
let generation = 0;
let access: { issuer: string; token: string; expiresAt: number } | null = null;
/** Inside the shell: the refresh token in memory. */
let refresh: { issuer: string; token: string } | null = null;
const refreshes = new Map<string, Promise<string | null>>();
let running: { cancel(): void; cancelled: boolean } | null = null;

const clientId = () => (isNativeShell() ? DESKTOP_CLIENT_ID : BROWSER_CLIENT_ID);
export const shareAccount = (issuer: string) => `share.oauth.refreshToken.${issuer}`;
const sessionKey = (issuer: string) => `quillmor-share-oauth:${issuer}`;

function setStatus(change: Partial<ShareSignInStatus>): void {
  status = { ...status, ...change };
  for (const listener of listeners) listener(status);
}

export function shareSignInStatus(): ShareSignInStatus {
  return status;
}

export function subscribeShareSignIn(listener: (status: ShareSignInStatus) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function markShareSetupFailed(): void {
  setStatus({ setupError: true });
}

/** Sign-in is offered in a browser, and inside the shell only on a desktop. */
function offered(): boolean {
  return !isNativeShell() || isNativeDesktop();
}

function issuerFor(address?: string): string | null {
  return address === undefined ? configuredShareIssuer() : issuerOf(address);
}

// The unsaved-issuer marker: issuers whose keyring account may not match the token in memory.
function readMarker(): string[] {
  const raw = readLocal(UNSAVED_ISSUERS_KEY);
  if (raw === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    throw new Error(MARKER_MALFORMED);
  }
  if (!Array.isArray(value) || !value.every((item) => typeof item === 'string')) throw new Error(MARKER_MALFORMED);
  return value;
}

function writeMarker(issuers: string[]): void {
  writeLocal(UNSAVED_ISSUERS_KEY, issuers.length ? JSON.stringify(issuers) : null);
}

function pruneMarker(): void {
  try {
    const marker = readMarker();
    const kept = marker.filter((issuer) => hasPendingWrite(shareAccount(issuer)));
    if (kept.length !== marker.length) writeMarker(kept);
  } catch (error) {
    reportLasting(error);
  }
}
onFailedAccountsChange(pruneMarker);

/** Inside the shell: the refresh token changes (null: dropped). Answers once the keyring has it. */
async function storeRefreshToken(next: { issuer: string; token: string } | null): Promise<void> {
  const previous = refresh;
  refresh = next;
  if (!isNativeShell()) {
    try {
      if (previous) window.sessionStorage.removeItem(sessionKey(previous.issuer));
      if (next) window.sessionStorage.setItem(sessionKey(next.issuer), JSON.stringify({ refreshToken: next.token }));
    } catch (error) {
      console.warn('[Quillmor] Could not keep the share sign-in in session storage:', errorMessage(error));
    }
    return;
  }
  const issuers = [...new Set([previous?.issuer, next?.issuer].filter((i): i is string => !!i && isValidAccount(shareAccount(i))))];
  const before: Record<string, string> = previous ? { [shareAccount(previous.issuer)]: previous.token } : {};
  const after: Record<string, string> = next ? { [shareAccount(next.issuer)]: next.token } : {};
  try {
    writeMarker([...new Set([...readMarker(), ...issuers])]);
  } catch (error) {
    reportLasting(error);
    if (next) setStatus({ desktopSessionOnly: true });
    // No token may stay in the keyring that memory no longer matches.
    await Promise.all(issuers.map((issuer) => deleteAccount(shareAccount(issuer))));
    return;
  }
  await queueChanges(before, after);
  pruneMarker();
}

function browserRefreshToken(issuer: string): string | null {
  try {
    const raw = window.sessionStorage.getItem(sessionKey(issuer));
    if (raw === null) return null;
    const token = (JSON.parse(raw) as { refreshToken?: unknown }).refreshToken;
    if (typeof token === 'string' && token !== '') return token;
    window.sessionStorage.removeItem(sessionKey(issuer));
  } catch {
    try {
      window.sessionStorage.removeItem(sessionKey(issuer));
    } catch {
      // Session storage is not there at all.
    }
  }
  return null;
}

function refreshTokenFor(issuer: string): string | null {
  if (isNativeShell()) return refresh?.issuer === issuer ? refresh.token : null;
  return browserRefreshToken(issuer);
}

/** The keyring account that holds this page's share sign-in, if any. */
export function storedShareAccount(): string | null {
  return isNativeShell() && refresh ? shareAccount(refresh.issuer) : null;
}

/** The one account the start-up read asks for. */
export function shareStartupAccounts(): string[] {
  const issuer = configuredShareIssuer();
  return issuer && isValidAccount(shareAccount(issuer)) ? [shareAccount(issuer)] : [];
}

/** Inside the shell, from the start-up read (null: the read failed). */
export async function restoreShareSignIn(answer: Record<string, string> | null): Promise<void> {
  onReturnWithoutSignIn(() => setStatus({ startupError: 'restart-required' }));
  const issuer = configuredShareIssuer();
  if (!issuer) return;
  try {
    if (readMarker().includes(issuer)) {
      await deleteAccount(shareAccount(issuer));
      writeMarker(readMarker().filter((i) => i !== issuer));
      return;
    }
    const token = answer?.[shareAccount(issuer)];
    if (token) {
      refresh = { issuer, token };
      setStatus({ issuer });
    }
  } catch (error) {
    reportLasting(error);
  }
}

/** In a browser: signed in when session storage holds a token for the configured server. */
export function restoreBrowserShareSignIn(): void {
  const issuer = configuredShareIssuer();
  if (issuer && browserRefreshToken(issuer)) setStatus({ issuer });
}

interface CodeExchange {
  accessToken: string;
  refreshToken: string | null;
  expiresAt: number;
}

const positiveSeconds = (value: unknown) =>
  typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : DEFAULT_EXPIRES_S;

async function signInFlow(kind: Kind, address?: string): Promise<{ issuer: string; tokens: CodeExchange } | null> {
  if (status.setupError) throw new ShareOAuthError('setup-failed');
  if (!offered()) throw new ShareOAuthError('unsupported');
  const issuer = issuerFor(address);
  if (!issuer) throw new ShareOAuthError('not-configured');
  if (status.pending) throw new ShareOAuthError('already-pending');
  if (!globalThis.crypto?.subtle?.digest) throw new ShareOAuthError('crypto-unavailable');

  const native = isNativeShell();
  const state = randomUrlSafe();
  const verifier = randomUrlSafe();
  let popup: Window | null = null;
  if (!native) {
    try {
      popup = openSignInPopup('quillmor-share-oauth', 'popup,width=480,height=680');
    } catch {
      throw new ShareOAuthError('popup-blocked');
    }
  }
  const started = generation;
  const run = { cancelled: false, cancel: () => {} };
  running = run;
  setStatus({ pending: true, startupError: null });
  // After every await: a cancel ends it, a newer generation drops it.
  const stillWanted = () => {
    if (run.cancelled) throw new ShareOAuthError('cancelled');
    return generation === started;
  };
  try {
    if (native) {
      try {
        await waitForDesktopSetup();
      } catch {
        throw new ShareOAuthError('setup-failed');
      }
      if (!stillWanted()) return null;
    }
    const challenge = await codeChallenge(verifier);
    if (!stillWanted()) return null;
    const redirectUri = redirectAddress();
    const authorize = new URL(`${issuer}/oauth/authorize`);
    for (const [key, value] of Object.entries({
      response_type: 'code',
      client_id: clientId(),
      redirect_uri: redirectUri,
      scope: SCOPES[kind],
      state,
      code_challenge: challenge,
      code_challenge_method: 'S256',
    }))
      authorize.searchParams.set(key, value);

    let code: string;
    try {
      if (native) {
        code = await signInInSystemBrowser(authorize.toString(), state, issuer, RETURN_TIMEOUT_MS, (cancel) => {
          run.cancel = cancel;
        });
      } else {
        (popup as Window).location.href = authorize.toString();
        code = await waitForPopup(popup as Window, state, issuer, RETURN_TIMEOUT_MS);
      }
    } catch (error) {
      if (run.cancelled) throw new ShareOAuthError('cancelled');
      if (error instanceof SignInReturnError || error instanceof PopupSignInError) throw new ShareOAuthError(error.reason);
      if (error instanceof BrowserLaunchError) throw new ShareOAuthError('exchange-failed');
      throw error;
    }
    if (!stillWanted()) return null;

    let answer;
    try {
      answer = await postTokenForm(`${issuer}/oauth/token`, {
        grant_type: 'authorization_code',
        client_id: clientId(),
        code,
        redirect_uri: redirectUri,
        code_verifier: verifier,
      });
    } catch {
      if (run.cancelled) throw new ShareOAuthError('cancelled');
      throw new ShareOAuthError('exchange-failed', 'Could not reach the share server.');
    }
    if (!stillWanted()) return null;
    const body = answer.body;
    const accessToken = typeof body?.access_token === 'string' ? body.access_token : '';
    const refreshToken = typeof body?.refresh_token === 'string' ? body.refresh_token : null;
    const rejected =
      !answer.ok ||
      accessToken === '' ||
      (kind === 'project' && !refreshToken) ||
      (kind === 'management' && body !== null && 'refresh_token' in body);
    if (rejected) throw new ShareOAuthError('exchange-failed', 'The share server rejected the sign-in.');
    return { issuer, tokens: { accessToken, refreshToken, expiresAt: Date.now() + positiveSeconds(body?.expires_in) * 1000 } };
  } finally {
    if (running === run) running = null;
    setStatus({ pending: false });
    popup?.close();
  }
}

/** A project sign-in: true when it completed and was taken. */
export async function signIn(address?: string): Promise<boolean> {
  const result = await signInFlow('project', address);
  if (!result) return false;
  const { issuer, tokens } = result;
  if (!tokens.refreshToken) throw new ShareOAuthError('exchange-failed');
  generation += 1;
  const stored = storeRefreshToken({ issuer, token: tokens.refreshToken });
  access = { issuer, token: tokens.accessToken, expiresAt: tokens.expiresAt };
  setStatus({ issuer, sessionRevision: status.sessionRevision + 1, desktopSessionOnly: false });
  await stored;
  return true;
}

/** A sign-in for managing sessions: its access token only; nothing is kept. */
export async function signInForManagement(address?: string): Promise<{ issuer: string; accessToken: string; expiresAt: number }> {
  const result = await signInFlow('management', address);
  if (!result) throw new ShareOAuthError('cancelled');
  return { issuer: result.issuer, accessToken: result.tokens.accessToken, expiresAt: result.tokens.expiresAt };
}

export function cancelSignIn(): void {
  if (!running) return;
  running.cancelled = true;
  running.cancel();
}

function dropLocally(issuer: string): Promise<void> {
  access = null;
  const stored = refreshTokenFor(issuer) !== null || refresh?.issuer === issuer ? storeRefreshToken(null) : Promise.resolve();
  const configured = configuredShareIssuer();
  const remains = !isNativeShell() && configured !== null && browserRefreshToken(configured) !== null;
  if (!remains) setStatus({ issuer: null });
  return stored;
}

async function refreshAccess(issuer: string): Promise<string | null> {
  const token = refreshTokenFor(issuer);
  if (!token) return null;
  const started = generation;
  let answer;
  try {
    answer = await postTokenForm(`${issuer}/oauth/token`, { grant_type: 'refresh_token', client_id: clientId(), refresh_token: token });
  } catch {
    throw new ShareOAuthError('refresh-unavailable');
  }
  if (generation !== started) return null;
  const errorCode = answer.body?.error;
  if ((answer.status === 400 || answer.status === 401) && (errorCode === 'invalid_grant' || errorCode === 'invalid_client')) {
    await dropLocally(issuer);
    return null;
  }
  const accessToken = answer.body?.access_token;
  const refreshToken = answer.body?.refresh_token;
  if (!answer.ok || typeof accessToken !== 'string' || !accessToken || typeof refreshToken !== 'string' || !refreshToken)
    throw new ShareOAuthError('refresh-unavailable');
  access = { issuer, token: accessToken, expiresAt: Date.now() + positiveSeconds(answer.body?.expires_in) * 1000 };
  void storeRefreshToken({ issuer, token: refreshToken });
  return accessToken;
}

/** A valid access token for the server, or null when not signed in. */
export async function currentAccessToken(address?: string): Promise<string | null> {
  if (isNativeShell()) await waitForDesktopSetup();
  const issuer = issuerFor(address);
  if (!issuer) return null;
  if (access && access.issuer === issuer && access.expiresAt - Date.now() > ACCESS_MARGIN_MS) return access.token;
  if (!refreshTokenFor(issuer)) return null;
  let shared = refreshes.get(issuer);
  if (!shared) {
    shared = refreshAccess(issuer).finally(() => refreshes.delete(issuer));
    refreshes.set(issuer, shared);
  }
  return shared;
}

/** The OAuth access token when there is one, else the API token pasted in the settings. */
export async function tokenForRequests(pastedToken: string, address?: string): Promise<string | null> {
  const pasted = pastedToken.trim() || null;
  if (!offered()) return pasted;
  try {
    return (await currentAccessToken(address)) ?? pasted;
  } catch (error) {
    if (pasted && error instanceof ShareOAuthError && error.code === 'refresh-unavailable') return pasted;
    throw error;
  }
}

export async function signOut(address?: string): Promise<void> {
  const issuer = issuerFor(address);
  if (!issuer) return;
  generation += 1;
  const token = refreshTokenFor(issuer);
  await dropLocally(issuer);
  if (token) {
    try {
      await postTokenForm(`${issuer}/oauth/revoke`, { client_id: clientId(), token, token_type_hint: 'refresh_token' });
    } catch {
      // Revoking is a courtesy to the server; being signed out here does not depend on it.
    }
  }
  if (isNativeShell() && hasPendingWrite(shareAccount(issuer))) throw new ShareOAuthError('sign-out-incomplete');
}

export function resetShareSignInForTests(): void {
  status = { issuer: null, sessionRevision: 0, pending: false, startupError: null, setupError: false, desktopSessionOnly: false };
  generation = 0;
  access = null;
  refresh = null;
  refreshes.clear();
  running = null;
  listeners.clear();
}
