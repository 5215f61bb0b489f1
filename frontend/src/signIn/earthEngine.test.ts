import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../testing/fakeShell';
import { chooseClientId, cleanUpSignInPopups, isInsideApp, mapEarthEngineToken, signInToEarthEngine } from './earthEngine';

afterEach(() => vi.useRealTimers());

function insideApp() {
  window.history.replaceState(null, '', '/');
  vi.stubGlobal('location', new URL('quillmor://localhost/index.html'));
}

describe('Earth Engine sign-in inside the app', () => {
  it('counts the app scheme, files and *.localhost hosts as inside', () => {
    for (const [address, inside] of [
      ['quillmor://localhost/', true],
      ['file:///opt/q/index.html', true],
      ['http://tauri.localhost/', true],
      ['http://localhost:5173/', false],
      ['https://quillmor.app/', false],
    ] as const)
      expect(isInsideApp(new URL(address)), address).toBe(inside);
  });

  it('opens the loopback page and polls until the token arrives', async () => {
    vi.useFakeTimers();
    insideApp();
    let polls = 0;
    const shell = installFakeShell({
      start_earth_engine_oauth: () => ({ url: 'http://localhost:5173/__quillmor_ee_auth?client_id=c&state=s', state: 'quillmor-s' }),
      'plugin:opener|open_url': () => null,
      poll_earth_engine_oauth: () =>
        ++polls < 3 ? null : { state: 'quillmor-s', accessToken: 'Bearer  ya29.t ', tokenType: null, expiresIn: null, error: null },
    });
    const signedIn = signInToEarthEngine('my-client');
    await vi.advanceTimersByTimeAsync(5000);
    await expect(signedIn).resolves.toEqual({ accessToken: 'ya29.t', tokenType: 'Bearer', expiresIn: 3600 });
    const calls = shell.internals.invoke.mock.calls.map(([cmd, args]) => [cmd, args]);
    expect(calls.slice(0, 3)).toEqual([
      ['start_earth_engine_oauth', { clientId: 'my-client' }],
      ['plugin:opener|open_url', { url: 'http://localhost:5173/__quillmor_ee_auth?client_id=c&state=s' }],
      ['poll_earth_engine_oauth', { stateId: 'quillmor-s' }],
    ]);
  });

  it('shows the address to open by hand when no browser opens, and keeps waiting for it', async () => {
    vi.useFakeTimers();
    insideApp();
    let polls = 0;
    installFakeShell({
      start_earth_engine_oauth: () => ({ url: 'http://localhost:5173/__quillmor_ee_auth?state=s', state: 'quillmor-s' }),
      'plugin:opener|open_url': () => {
        throw new Error('Operation not supported');
      },
      poll_earth_engine_oauth: () => (++polls < 3 ? null : { state: 'quillmor-s', accessToken: 't', error: null }),
    });
    const shown: string[] = [];
    const signedIn = signInToEarthEngine('c', (address) => shown.push(address));
    await vi.advanceTimersByTimeAsync(5000);
    await expect(signedIn).resolves.toMatchObject({ accessToken: 't' });
    expect(shown).toEqual(['http://localhost:5173/__quillmor_ee_auth?state=s']);
    // Without anyone to show it to, the failure itself names the address.
    const alone = signInToEarthEngine('c');
    await expect(alone).rejects.toThrow(
      'No web browser could be opened. To sign in, open http://localhost:5173/__quillmor_ee_auth?state=s in a web browser on this computer.',
    );
  });

  it('gives up after 300 empty polls', async () => {
    vi.useFakeTimers();
    insideApp();
    const shell = installFakeShell({
      start_earth_engine_oauth: () => ({ url: 'http://localhost:5173/x', state: 'quillmor-s' }),
      'plugin:opener|open_url': () => null,
      poll_earth_engine_oauth: () => null,
    });
    const signedIn = signInToEarthEngine('c');
    const outcome = expect(signedIn).rejects.toThrow('Earth Engine sign-in timed out.');
    await vi.advanceTimersByTimeAsync(301_000);
    await outcome;
    expect(shell.internals.invoke.mock.calls.filter(([cmd]) => cmd === 'poll_earth_engine_oauth')).toHaveLength(300);
  });

  it('maps the record: an error wins, a missing token fails', () => {
    expect(() => mapEarthEngineToken({ accessToken: 't', error: 'access_denied' })).toThrow('access_denied');
    expect(() => mapEarthEngineToken({ accessToken: '' })).toThrow('Earth Engine sign-in did not return an access token.');
    expect(mapEarthEngineToken({ accessToken: 't', tokenType: 'MAC', expiresIn: 60 })).toEqual({ accessToken: 't', tokenType: 'MAC', expiresIn: 60 });
  });

  it.each([
    ['  Bearer abc', 'abc'],
    ['bearer\tabc  ', 'abc'],
    [' abc ', 'abc'],
    ['Bearerabc', 'Bearerabc'],
  ])('maps the token text %j to %j', (text, token) => {
    expect(mapEarthEngineToken({ accessToken: text }).accessToken).toBe(token);
  });

  it.each(['Bearer ', '  bearer  ', 'Bearer', '   '])('refuses the token text %j, which holds no token', (text) => {
    expect(() => mapEarthEngineToken({ accessToken: text })).toThrow('Earth Engine sign-in did not return an access token.');
  });

  it('chooses the client id', () => {
    expect(chooseClientId('  ')).not.toBe('');
    expect(chooseClientId(' mine ')).toBe('mine');
  });

  it('closes sign-in popups now and three more times, ignoring failures', async () => {
    vi.useFakeTimers();
    const shell = installFakeShell({ close_oauth_popups: () => null, 'plugin:window|get_all_windows': () => ['main', 'oauthPopup3'] });
    await cleanUpSignInPopups();
    await vi.advanceTimersByTimeAsync(2000);
    const commands = shell.internals.invoke.mock.calls.map(([cmd]) => cmd);
    expect(commands.filter((c) => c === 'close_oauth_popups')).toHaveLength(4);
    expect(shell.internals.invoke).toHaveBeenCalledWith('plugin:window|close', { label: 'oauthPopup3' }, undefined);
  });
});
