// Earth Engine sign-in. Inside the app the native loopback service serves
// Google's sign-in page: the page asks for a sign-in, opens its address in
// the system browser and polls once a second, up to 300 times, for the token.
// Outside the app Google's own browser library signs in.

import { invoke } from '../native/bridge';
import { isTouchDevice } from '../native/platform';

export interface EarthEngineToken {
  accessToken: string;
  tokenType: string;
  expiresIn: number;
}

interface StartAnswer {
  url: string;
  state: string;
}

interface TokenRecord {
  accessToken?: string | null;
  tokenType?: string | null;
  expiresIn?: number | null;
  error?: string | null;
}

const POLLS = 300;
const POLL_INTERVAL_MS = 1000;
const CLEANUP_DELAYS_MS = [250, 750, 1500];
const SCOPES = ['https://www.googleapis.com/auth/earthengine', 'https://www.googleapis.com/auth/drive.file'];
/** The build's client identifier, unless the user entered their own. */
export const DEFAULT_EARTH_ENGINE_CLIENT_ID: string =
  (import.meta.env.VITE_EARTH_ENGINE_CLIENT_ID as string | undefined) ?? 'quillmor-desktop.apps.googleusercontent.com';

const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/** The app's own scheme or the file scheme, or a host under ".localhost" other than "localhost". */
export function isInsideApp(address: URL = new URL(window.location.href)): boolean {
  if (address.protocol === 'quillmor:' || address.protocol === 'file:') return true;
  return address.hostname.endsWith('.localhost') && address.hostname !== 'localhost';
}

export function chooseClientId(entered: string | undefined): string {
  return entered?.trim() || DEFAULT_EARTH_ENGINE_CLIENT_ID;
}

/** The token the page keeps: no "Bearer " prefix, trimmed, with defaults. */
export function mapEarthEngineToken(record: TokenRecord): EarthEngineToken {
  if (record.error) throw new Error(record.error);
  // Blanks around the text first, so that a "Bearer " after them is found;
  // a token that is nothing but the scheme is no token.
  const accessToken = (record.accessToken ?? '').trim().replace(/^bearer\s+/i, '').trim();
  if (!accessToken || /^bearer$/i.test(accessToken)) throw new Error('Earth Engine sign-in did not return an access token.');
  return {
    accessToken,
    tokenType: record.tokenType || 'Bearer',
    expiresIn: record.expiresIn || 3600,
  };
}

/**
 * Told the sign-in address when no web browser could be opened for it: the
 * loopback sign-in page keeps waiting, so the person can open it by hand.
 */
export type OpenByHand = (address: string) => void;

async function signInInsideApp(clientId: string, openByHand?: OpenByHand): Promise<EarthEngineToken> {
  if (isTouchDevice()) throw new Error('Earth Engine sign-in is not available in the App Store build of Quillmor.');
  const start = await invoke<StartAnswer>('start_earth_engine_oauth', { clientId });
  try {
    await invoke('plugin:opener|open_url', { url: start.url });
  } catch {
    if (!openByHand) throw new Error(`No web browser could be opened. To sign in, open ${start.url} in a web browser on this computer.`);
    openByHand(start.url);
  }
  for (let attempt = 0; attempt < POLLS; attempt += 1) {
    const record = await invoke<TokenRecord | null>('poll_earth_engine_oauth', { stateId: start.state });
    if (record !== null) return mapEarthEngineToken(record);
    await wait(POLL_INTERVAL_MS);
  }
  throw new Error('Earth Engine sign-in timed out.');
}

interface GoogleTokenAnswer {
  access_token?: string;
  token_type?: string;
  expires_in?: number | string;
  error?: string;
  error_description?: string;
}

interface GoogleOAuth2 {
  initTokenClient?(config: { client_id: string; scope: string; callback(answer: GoogleTokenAnswer): void }): {
    requestAccessToken(): void;
  };
}

declare global {
  interface Window {
    google?: { accounts?: { oauth2?: GoogleOAuth2 } };
  }
}

function loadGoogleLibrary(): Promise<GoogleOAuth2 | undefined> {
  if (window.google?.accounts?.oauth2) return Promise.resolve(window.google.accounts.oauth2);
  return new Promise((resolve) => {
    const script = document.createElement('script');
    script.src = 'https://accounts.google.com/gsi/client';
    script.async = true;
    script.onload = () => resolve(window.google?.accounts?.oauth2);
    script.onerror = () => resolve(undefined);
    document.head.append(script);
  });
}

async function signInWithGoogleLibrary(clientId: string): Promise<EarthEngineToken> {
  const oauth2 = await loadGoogleLibrary();
  if (!oauth2?.initTokenClient) throw new Error('Earth Engine OAuth authentication is unavailable.');
  const answer = await new Promise<GoogleTokenAnswer>((resolve) => {
    oauth2.initTokenClient!({ client_id: clientId, scope: SCOPES.join(' '), callback: resolve }).requestAccessToken();
  });
  return mapEarthEngineToken({
    accessToken: answer.access_token,
    tokenType: answer.token_type,
    expiresIn: Number(answer.expires_in) || 3600,
    error: answer.error ? answer.error_description || answer.error : null,
  });
}

export function signInToEarthEngine(clientId: string, openByHand?: OpenByHand): Promise<EarthEngineToken> {
  return isInsideApp() ? signInInsideApp(clientId, openByHand) : signInWithGoogleLibrary(clientId);
}

/** The last Earth Engine token, in memory only, for the features that use Earth Engine. */
export interface EarthEngineSession extends EarthEngineToken {
  clientId: string;
  expiresAt: number;
}

let session: EarthEngineSession | null = null;
const sessionListeners = new Set<(session: EarthEngineSession | null) => void>();

export function earthEngineSession(): EarthEngineSession | null {
  return session && session.expiresAt > Date.now() ? session : null;
}

export function subscribeEarthEngineSession(listener: (session: EarthEngineSession | null) => void): () => void {
  sessionListeners.add(listener);
  return () => sessionListeners.delete(listener);
}

/** Signs in, keeps the token, and closes the sign-in popups. */
export async function startEarthEngineSession(clientId: string, openByHand?: OpenByHand): Promise<EarthEngineSession> {
  const token = await signInToEarthEngine(clientId, openByHand);
  session = { ...token, clientId, expiresAt: Date.now() + token.expiresIn * 1000 };
  for (const listener of sessionListeners) listener(session);
  await cleanUpSignInPopups();
  return session;
}

export function endEarthEngineSession(): void {
  session = null;
  for (const listener of sessionListeners) listener(session);
}

async function closePopupsOnce(): Promise<void> {
  const closeByCommand = invoke('close_oauth_popups').catch(() => undefined);
  // The framework's own window interface is asked too; its close is not granted
  // to the page, so only the command above actually closes anything.
  const closeByWindows = (async () => {
    const labels = await invoke<unknown[]>('plugin:window|get_all_windows');
    await Promise.all(
      (Array.isArray(labels) ? labels : [])
        .filter((label): label is string => typeof label === 'string' && label.startsWith('oauthPopup'))
        .map((label) => invoke('plugin:window|close', { label })),
    );
  })().catch(() => undefined);
  await Promise.all([closeByCommand, closeByWindows]);
}

/** Closes sign-in popups now, then 250, 750 and 1,500 ms later; waits for the first pass only. */
export async function cleanUpSignInPopups(): Promise<void> {
  for (const delay of CLEANUP_DELAYS_MS) setTimeout(() => void closePopupsOnce(), delay);
  await closePopupsOnce();
}
