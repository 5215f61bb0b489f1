import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetCredentialStoreForTests } from '../credentials/store';
import { keyringShell } from '../testing/keyringShell';
import { resetDesktopSetupForTests, setDesktopSetup } from './desktopSetup';
import { acceptLink, markReturnListenerReady, resetReturnSlotForTests } from './returnSlot';
import {
  ShareOAuthError,
  currentAccessToken,
  resetShareSignInForTests,
  shareSignInStatus,
  signIn,
  signInForManagement,
  signOut,
  tokenForRequests,
} from './shareSignIn';

const ISSUER = 'https://share.quillmor.app';
const ACCOUNT = `share.oauth.refreshToken.${ISSUER}`;

async function s256(verifier: string): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier)));
  return btoa(String.fromCharCode(...digest)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** A share server: the authorisation page answers through the app's scheme; /oauth/token checks PKCE. */
function fakeServer(tokenAnswer: (form: URLSearchParams) => { status?: number; body: unknown }) {
  const challenges = new Map<string, string>();
  const forms: URLSearchParams[] = [];
  const keyring = keyringShell(
    {},
    {
      'plugin:opener|open_url': (args) => {
        const url = new URL((args as { url: string }).url);
        const state = url.searchParams.get('state') as string;
        challenges.set('last', url.searchParams.get('code_challenge') as string);
        expect(url.searchParams.get('code_challenge_method')).toBe('S256');
        expect(url.searchParams.get('redirect_uri')).toBe('org.quillmor.desktop:/oauth/callback');
        setTimeout(() => acceptLink(`org.quillmor.desktop:/oauth/callback?code=the-code&state=${state}&iss=${encodeURIComponent(ISSUER)}`));
        return null;
      },
    },
  );
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      const form = new URLSearchParams(init.body as string);
      forms.push(form);
      if (url.endsWith('/oauth/revoke')) return new Response('', { status: 200 });
      if (form.get('grant_type') === 'authorization_code' && (await s256(form.get('code_verifier') ?? '')) !== challenges.get('last'))
        return new Response(JSON.stringify({ error: 'invalid_grant' }), { status: 400 });
      const answer = tokenAnswer(form);
      return new Response(JSON.stringify(answer.body), { status: answer.status ?? 200 });
    }),
  );
  return { keyring, forms };
}

beforeEach(() => {
  localStorage.clear();
  resetCredentialStoreForTests();
  resetShareSignInForTests();
  resetReturnSlotForTests();
  resetDesktopSetupForTests();
  markReturnListenerReady();
  setDesktopSetup(Promise.resolve());
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => localStorage.clear());

describe('share sign-in in the shell', () => {
  it('signs in with PKCE, keeps the refresh token in the keyring and serves the access token', async () => {
    const server = fakeServer(() => ({ body: { access_token: 'at-1', refresh_token: 'rt-1' } }));
    await expect(signIn()).resolves.toBe(true);
    expect(shareSignInStatus()).toMatchObject({ issuer: ISSUER, sessionRevision: 1, pending: false });
    expect(server.keyring.items.get(ACCOUNT)).toBe('rt-1');
    expect(localStorage.getItem('quillmor.share.oauth.unsavedIssuers')).toBeNull();
    const exchange = server.forms[0];
    expect(Object.fromEntries(exchange)).toMatchObject({
      grant_type: 'authorization_code',
      client_id: 'quillmor-desktop',
      code: 'the-code',
      redirect_uri: 'org.quillmor.desktop:/oauth/callback',
    });
    expect(exchange.get('code_verifier')).toMatch(/^[A-Za-z0-9_-]{43}$/);
    await expect(currentAccessToken()).resolves.toBe('at-1');
    await expect(tokenForRequests('pasted')).resolves.toBe('at-1');
  });

  it('gives an access token 600 seconds when the answer names no positive lifetime, then refreshes', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const server = fakeServer((form) =>
      form.get('grant_type') === 'refresh_token'
        ? { body: { access_token: 'at-2', refresh_token: 'rt-2', expires_in: 3600 } }
        : { body: { access_token: 'at-1', refresh_token: 'rt-1', expires_in: -5 } },
    );
    await signIn();
    vi.setSystemTime(Date.now() + 569_000);
    await expect(currentAccessToken()).resolves.toBe('at-1');
    vi.setSystemTime(Date.now() + 2_000);  // less than 30 s left
    await expect(currentAccessToken()).resolves.toBe('at-2');
    await vi.waitFor(() => expect(server.keyring.items.get(ACCOUNT)).toBe('rt-2'));
    vi.useRealTimers();
  });

  it('a refused refresh signs out locally; an unreachable server falls back to the pasted token', async () => {
    let refresh: () => Response = () => new Response(JSON.stringify({ error: 'invalid_grant' }), { status: 400 });
    const server = fakeServer(() => ({ body: { access_token: 'at-1', refresh_token: 'rt-1', expires_in: 1 } }));
    await signIn();
    const fetchMock = vi.mocked(fetch);
    const original = fetchMock.getMockImplementation()!;
    fetchMock.mockImplementation(async (url, init) =>
      new URLSearchParams((init as RequestInit).body as string).get('grant_type') === 'refresh_token' ? refresh() : original(url, init),
    );
    refresh = () => {
      throw new TypeError('Failed to fetch');
    };
    await expect(tokenForRequests('pasted')).resolves.toBe('pasted');
    await expect(tokenForRequests('')).rejects.toMatchObject({ code: 'refresh-unavailable' });
    refresh = () => new Response(JSON.stringify({ error: 'invalid_grant' }), { status: 400 });
    await expect(currentAccessToken()).resolves.toBeNull();
    expect(shareSignInStatus().issuer).toBeNull();
    await vi.waitFor(() => expect(server.keyring.items.has(ACCOUNT)).toBe(false));
  });

  it('rejects a project exchange without a refresh token', async () => {
    fakeServer(() => ({ body: { access_token: 'at' } }));
    await expect(signIn()).rejects.toMatchObject({ code: 'exchange-failed', message: 'The share server rejected the sign-in.' });
    expect(shareSignInStatus().pending).toBe(false);
  });

  it('a management sign-in must not receive a refresh token, and stores nothing', async () => {
    const server = fakeServer(() => ({ body: { access_token: 'at', refresh_token: 'rt' } }));
    await expect(signInForManagement()).rejects.toMatchObject({ code: 'exchange-failed' });
    expect(server.keyring.items.size).toBe(0);
  });

  it('signs out: drops the token, revokes it, and clears the keyring', async () => {
    const server = fakeServer(() => ({ body: { access_token: 'at', refresh_token: 'rt' } }));
    await signIn();
    await signOut();
    expect(shareSignInStatus().issuer).toBeNull();
    expect(server.keyring.items.has(ACCOUNT)).toBe(false);
    expect(Object.fromEntries(server.forms.at(-1)!)).toEqual({ client_id: 'quillmor-desktop', token: 'rt', token_type_hint: 'refresh_token' });
  });

  it('says so when the keyring kept the token after sign-out', async () => {
    const server = fakeServer(() => ({ body: { access_token: 'at', refresh_token: 'rt' } }));
    await signIn();
    server.keyring.fail.add(ACCOUNT);
    await expect(signOut()).rejects.toMatchObject({ code: 'sign-out-incomplete' });
    expect(JSON.parse(localStorage.getItem('quillmor.share.oauth.unsavedIssuers') as string)).toEqual([ISSUER]);
  });

  it('refuses a second sign-in while one runs, and without a configured server', async () => {
    fakeServer(() => ({ body: { access_token: 'at', refresh_token: 'rt' } }));
    const first = signIn();
    await expect(signIn()).rejects.toMatchObject({ code: 'already-pending', message: 'A sign-in window is already open.' });
    await first;
    window.__QUILLMOR_DEPLOYMENT_ENV__ = { VITE_QUILLMOR_SHARE_URL: 'OFF' };
    try {
      await expect(signIn()).rejects.toEqual(new ShareOAuthError('not-configured'));
    } finally {
      window.__QUILLMOR_DEPLOYMENT_ENV__ = {};
    }
  });
});
