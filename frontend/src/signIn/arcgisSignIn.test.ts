import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../testing/fakeShell';
import { ArcGisOAuthError, arcgisPortalToken, normalisePortal, resetArcGisSignInForTests, signInToArcGisPortal } from './arcgisSignIn';
import { resetDesktopSetupForTests, setDesktopSetup } from './desktopSetup';
import { acceptLink, markReturnListenerReady, resetReturnSlotForTests } from './returnSlot';

beforeEach(() => {
  resetArcGisSignInForTests();
  resetReturnSlotForTests();
  resetDesktopSetupForTests();
  markReturnListenerReady();
  setDesktopSetup(Promise.resolve());
  localStorage.clear();
});

describe('ArcGIS portal addresses', () => {
  it.each([
    ['', 'https://www.arcgis.com'],
    ['https://gis.example.org/portal/sharing/rest/', 'https://gis.example.org/portal'],
    ['https://gis.example.org/portal/sharing', 'https://gis.example.org/portal'],
    ['https://gis.example.org/portal//', 'https://gis.example.org/portal'],
    ['https://acme.maps.arcgis.com', 'https://acme.maps.arcgis.com'],
  ])('%j is %s', (input, portal) => expect(normalisePortal(input)).toBe(portal));

  it.each(['http://gis.example.org', 'https://user:pw@gis.example.org', 'not a url'])('%s is refused', (input) =>
    expect(() => normalisePortal(input)).toThrow(new ArcGisOAuthError('invalid-portal')),
  );
});

describe('ArcGIS sign-in in the shell', () => {
  it('exchanges the returned code with its verifier at the organisation token address, and refreshes', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    let state = '';
    installFakeShell({
      'plugin:opener|open_url': (args) => {
        const url = new URL((args as { url: string }).url);
        expect(url.origin + url.pathname).toBe('https://acme.maps.arcgis.com/sharing/rest/oauth2/authorize');
        expect(url.searchParams.get('expiration')).toBe('20160');
        state = url.searchParams.get('state') as string;
        setTimeout(() => acceptLink(`org.quillmor.desktop:/oauth/callback?code=agol&state=${state}`));
        return null;
      },
    });
    const forms: [string, URLSearchParams][] = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string, init: RequestInit) => {
        const form = new URLSearchParams(init.body as string);
        forms.push([url, form]);
        const refresh = form.get('grant_type') === 'refresh_token';
        return new Response(JSON.stringify({ access_token: refresh ? 't2' : 't1', refresh_token: 'r', username: 'ana' }));
      }),
    );
    await expect(signInToArcGisPortal('https://acme.maps.arcgis.com/sharing/rest', 'app-1')).resolves.toBe('https://acme.maps.arcgis.com');
    expect(forms[0][0]).toBe('https://www.arcgis.com/sharing/rest/oauth2/token');
    expect(forms[0][1].get('code')).toBe('agol');
    expect(forms[0][1].get('code_verifier')).toMatch(/^[A-Za-z0-9_-]{43}$/);
    await expect(arcgisPortalToken('https://acme.maps.arcgis.com')).resolves.toBe('t1');
    vi.setSystemTime(Date.now() + 1_750_000);  // less than a minute of the 1,800 s left
    await expect(arcgisPortalToken('https://acme.maps.arcgis.com')).resolves.toBe('t2');
    vi.useRealTimers();
  });

  it('needs a client identifier for a portal of its own', async () => {
    installFakeShell();
    await expect(signInToArcGisPortal('https://gis.example.org/portal', '')).rejects.toEqual(new ArcGisOAuthError('client-id-required'));
  });
});
