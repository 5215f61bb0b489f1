// ArcGIS portal sign-in: authorisation code with PKCE (S256) against ArcGIS
// Online or an ArcGIS Enterprise portal. Tokens are held in memory per
// portal only. Inside the desktop shell the code comes back as a sign-in
// return; in a browser through the popup and the relay page.

import { isNativeShell } from '../native/bridge';
import { isTouchDevice } from '../native/platform';
import { waitForDesktopSetup } from './desktopSetup';
import { PopupSignInError, codeChallenge, openSignInPopup, randomUrlSafe, waitForPopup } from './popup';
import { SignInReturnError, redirectAddress, returnSlotTaken } from './returnSlot';
import { postTokenForm } from './shareTransport';
import { BrowserLaunchError, signInInSystemBrowser } from './systemBrowser';

export const ARCGIS_ONLINE = 'https://www.arcgis.com';
const ONLINE_ORG_DOMAIN = '.maps.arcgis.com';
const CLIENT_ID_KEY = 'quillmor.arcgis.clientId:';
const RETURN_TIMEOUT_MS = 300_000;
const DEFAULT_EXPIRES_S = 1800;
const MARGIN_MS = 60_000;
/** The build's client identifier for ArcGIS Online and its organisations. */
const BUILT_IN_CLIENT_ID = (import.meta.env.VITE_ARCGIS_CLIENT_ID as string | undefined) ?? '';

export class ArcGisOAuthError extends Error {
  constructor(readonly code: string) {
    super(code);
    this.name = 'ArcGisOAuthError';
  }
}

interface PortalSession {
  accessToken: string;
  expiresAt: number;
  refreshToken: string | null;
  username: string | null;
  clientId: string;
}

const sessions = new Map<string, PortalSession>();
const refreshes = new Map<string, Promise<string | null>>();
let running = false;

/** The portal's address: empty means ArcGIS Online; "/sharing[/rest…]" and trailing "/" are cut off. */
export function normalisePortal(address: string): string {
  const text = address.trim();
  if (text === '') return ARCGIS_ONLINE;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    throw new ArcGisOAuthError('invalid-portal');
  }
  if (url.protocol !== 'https:' || url.username !== '' || url.password !== '') throw new ArcGisOAuthError('invalid-portal');
  const path = url.pathname.replace(/\/sharing(\/rest(\/.*)?)?\/?$/i, '').replace(/\/+$/, '');
  return url.origin + path;
}

const isOnline = (portal: string) => {
  const host = new URL(portal).hostname;
  return portal === ARCGIS_ONLINE || host.endsWith(ONLINE_ORG_DOMAIN);
};

function endpoint(portal: string, name: 'authorize' | 'token' | 'revokeToken'): string {
  const base = isOnline(portal) && name !== 'authorize' ? ARCGIS_ONLINE : portal;
  return `${base}/sharing/rest/oauth2/${name}`;
}

export function rememberedClientId(portal: string): string {
  try {
    const saved = window.localStorage.getItem(CLIENT_ID_KEY + portal);
    if (saved) return saved;
  } catch {
    // No local storage: fall through to the default.
  }
  return isOnline(portal) ? BUILT_IN_CLIENT_ID : '';
}

/** The JSON answer of a form post (no cookies, no redirects, 30 s at most). */
async function postForm(url: string, form: Record<string, string>): Promise<Record<string, unknown>> {
  try {
    return (await postTokenForm(url, form)).body ?? {};
  } catch {
    throw new ArcGisOAuthError('network-error');
  }
}

function sessionOf(body: Record<string, unknown>, clientId: string, previous?: PortalSession): PortalSession {
  if (body.error || typeof body.access_token !== 'string' || body.access_token === '') throw new ArcGisOAuthError('exchange-failed');
  const seconds = typeof body.expires_in === 'number' && body.expires_in > 0 ? body.expires_in : DEFAULT_EXPIRES_S;
  return {
    accessToken: body.access_token,
    expiresAt: Date.now() + seconds * 1000,
    refreshToken: typeof body.refresh_token === 'string' ? body.refresh_token : (previous?.refreshToken ?? null),
    username: typeof body.username === 'string' ? body.username : (previous?.username ?? null),
    clientId,
  };
}

async function authorisationCode(authorize: URL, state: string, popup: Window | null): Promise<string> {
  try {
    if (!popup) {
      try {
        await waitForDesktopSetup();
      } catch {
        throw new ArcGisOAuthError('setup-failed');
      }
      if (returnSlotTaken()) throw new ArcGisOAuthError('already-pending');
      return await signInInSystemBrowser(authorize.toString(), state, '', RETURN_TIMEOUT_MS);
    }
    popup.location.href = authorize.toString();
    return await waitForPopup(popup, state, '', RETURN_TIMEOUT_MS);
  } catch (error) {
    if (error instanceof SignInReturnError || error instanceof PopupSignInError) throw new ArcGisOAuthError(error.reason);
    if (error instanceof BrowserLaunchError) throw new ArcGisOAuthError('launch-failed');
    throw error;
  }
}

/** Signs in to the portal and keeps its tokens in memory; answers the portal address. */
export async function signInToArcGisPortal(address: string, clientIdInput: string): Promise<string> {
  if (isNativeShell() && isTouchDevice()) throw new ArcGisOAuthError('unsupported');
  const portal = normalisePortal(address);
  const clientId = clientIdInput.trim() || rememberedClientId(portal);
  if (!clientId) throw new ArcGisOAuthError('client-id-required');
  if (running) throw new ArcGisOAuthError('already-pending');
  let popup: Window | null = null;
  try {
    if (!isNativeShell()) popup = openSignInPopup('quillmor-arcgis-oauth', 'popup,width=520,height=720');
  } catch {
    throw new ArcGisOAuthError('popup-blocked');
  }
  running = true;
  try {
    try {
      window.localStorage.setItem(CLIENT_ID_KEY + portal, clientId);
    } catch {
      // Remembering the client identifier is a convenience.
    }
    const state = randomUrlSafe();
    const verifier = randomUrlSafe();
    const authorize = new URL(endpoint(portal, 'authorize'));
    for (const [key, value] of Object.entries({
      client_id: clientId,
      response_type: 'code',
      redirect_uri: redirectAddress(),
      code_challenge: await codeChallenge(verifier),
      code_challenge_method: 'S256',
      state,
      expiration: '20160',
    }))
      authorize.searchParams.set(key, value);
    const code = await authorisationCode(authorize, state, popup);
    const body = await postForm(endpoint(portal, 'token'), {
      f: 'json',
      grant_type: 'authorization_code',
      client_id: clientId,
      code,
      redirect_uri: redirectAddress(),
      code_verifier: verifier,
    });
    sessions.set(portal, sessionOf(body, clientId));
    return portal;
  } finally {
    running = false;
    popup?.close();
  }
}

async function refreshPortal(portal: string, session: PortalSession): Promise<string | null> {
  if (!session.refreshToken) {
    sessions.delete(portal);
    throw new ArcGisOAuthError('session-expired');
  }
  try {
    const body = await postForm(endpoint(portal, 'token'), {
      f: 'json',
      grant_type: 'refresh_token',
      client_id: session.clientId,
      refresh_token: session.refreshToken,
    });
    const next = sessionOf(body, session.clientId, session);
    sessions.set(portal, next);
    return next.accessToken;
  } catch (error) {
    if (error instanceof ArcGisOAuthError && error.code === 'network-error') throw error;
    sessions.delete(portal);
    throw new ArcGisOAuthError('session-expired');
  }
}

/** A valid token for the portal, or null when not signed in to it. */
export function arcgisPortalToken(address: string): Promise<string | null> {
  const portal = normalisePortal(address);
  const session = sessions.get(portal);
  if (!session) return Promise.resolve(null);
  if (session.expiresAt - Date.now() > MARGIN_MS) return Promise.resolve(session.accessToken);
  let shared = refreshes.get(portal);
  if (!shared) {
    shared = refreshPortal(portal, session).finally(() => refreshes.delete(portal));
    refreshes.set(portal, shared);
  }
  return shared;
}

export function signedInArcGisPortals(): { portal: string; username: string | null }[] {
  return [...sessions].map(([portal, session]) => ({ portal, username: session.username }));
}

export async function signOutOfArcGisPortal(address: string): Promise<void> {
  const portal = normalisePortal(address);
  const session = sessions.get(portal);
  sessions.delete(portal);
  if (!session) return;
  const [token, hint] = session.refreshToken ? [session.refreshToken, 'refresh_token'] : [session.accessToken, 'access_token'];
  await postForm(endpoint(portal, 'revokeToken'), { f: 'json', client_id: session.clientId, auth_token: token, token_type_hint: hint }).catch(
    () => undefined,
  );
}

export function resetArcGisSignInForTests(): void {
  sessions.clear();
  refreshes.clear();
  running = false;
}
