import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../testing/fakeShell';
import {
  SignInReturnError,
  acceptLink,
  markReturnListenerReady,
  onReturnWithoutSignIn,
  parseReturnLink,
  redirectAddress,
  resetReturnSlotForTests,
  waitForReturn,
} from './returnSlot';

const BASE = 'org.quillmor.desktop:/oauth/callback';
const ISSUER = 'https://share.example';
const reason = (promise: Promise<unknown>) => promise.then(() => 'resolved', (e: SignInReturnError) => e.reason);

beforeEach(() => {
  resetReturnSlotForTests();
  markReturnListenerReady();
});
afterEach(() => vi.useRealTimers());

describe('parsing a return', () => {
  it.each([
    [`${BASE}?state=s&code=c&iss=${ISSUER}`, true, { state: 's', issuer: ISSUER, code: 'c' }],
    [`${BASE}?state=s&error=access_denied&error_description=no&iss=x`, true, { state: 's', issuer: 'x', error: 'access_denied' }],
    [`${BASE}?state=s&code=c`, false, { state: 's', issuer: '', code: 'c' }],
    [`${BASE}?state=s&code=c`, true, null],
    [`${BASE}?state=s&code=c&iss=x`, false, null],
    [`${BASE}?state=s&code=c&code=d&iss=x`, true, null],
    [`${BASE}?state=s&code=c&error=e&iss=x`, true, null],
    [`${BASE}?state=s&code=c&error_description=d&iss=x`, true, null],
    [`${BASE}?state=s&code=c&iss=x&extra=1`, true, null],
    [`${BASE}?state=&code=c&iss=x`, true, null],
    [`${BASE}?state=s&code=c&iss=x#frag`, true, null],
    ['org.quillmor.desktop://host/oauth/callback?state=s&code=c&iss=x', true, null],
    ['org.quillmor.desktop:/oauth/callback/?state=s&code=c&iss=x', true, null],
    ['other:/oauth/callback?state=s&code=c&iss=x', true, null],
  ])('%s (issuer expected: %s)', (url, expectIssuer, parsed) => expect(parseReturnLink(url, expectIssuer)).toEqual(parsed));
});

describe('the return slot', () => {
  it('hands the code to the waiting sign-in and ignores the same link delivered again', async () => {
    const wait = waitForReturn('s1', ISSUER, 60_000);
    expect(acceptLink(`${BASE}?state=s1&code=abc&iss=${ISSUER}`)).toBe(true);
    await expect(wait.completion).resolves.toBe('abc');
    const next = waitForReturn('s2', ISSUER, 60_000);
    acceptLink(`${BASE}?state=s1&code=abc&iss=${ISSUER}`);  // retired: the newer sign-in goes on
    acceptLink(`${BASE}?state=s2&code=xyz&iss=${ISSUER}`);
    await expect(next.completion).resolves.toBe('xyz');
  });

  it.each([
    ['an issuer', 'none', ISSUER, ''],
    ['none', 'an issuer', '', ISSUER],
  ])('ignores a return of a finished sign-in expecting %s during a newer one expecting %s', async (_a, _b, firstIssuer, nextIssuer) => {
    const link = (state: string, code: string, issuer: string) => `${BASE}?state=${state}&code=${code}${issuer ? `&iss=${issuer}` : ''}`;
    const first = waitForReturn('old', firstIssuer, 60_000);
    acceptLink(link('old', 'c1', firstIssuer));
    await expect(first.completion).resolves.toBe('c1');
    const next = waitForReturn('new', nextIssuer, 60_000);
    acceptLink(link('old', 'c1', firstIssuer));  // delivered again
    acceptLink(link('new', 'c2', nextIssuer));
    await expect(next.completion).resolves.toBe('c2');
  });

  it.each([
    [`${BASE}?state=other&code=c&iss=${ISSUER}`, 'state-mismatch'],
    [`${BASE}?state=s&code=c&iss=${ISSUER}/`, 'issuer-mismatch'],
    [`${BASE}?state=s&error=access_denied&iss=${ISSUER}`, 'access-denied'],
    [`${BASE}?state=s&code=c`, 'malformed'],
    [`${BASE.toUpperCase()}?state=s&code=c&iss=${ISSUER}`, 'malformed'],
  ])('%s ends it with %s', async (url, expected) => {
    const wait = waitForReturn('s', ISSUER, 60_000);
    expect(acceptLink(url)).toBe(true);
    await expect(reason(wait.completion)).resolves.toBe(expected);
  });

  it('leaves other links to other handlers', () => {
    expect(acceptLink('geo:1,2')).toBe(false);
  });

  it('one sign-in at a time; a cancel retires its state', async () => {
    const first = waitForReturn('s', '', 60_000);
    await expect(reason(waitForReturn('t', '', 60_000).completion)).resolves.toBe('malformed');
    first.cancel();
    await expect(reason(first.completion)).resolves.toBe('malformed');
  });

  it('times out, also when the return comes late but before the timer', async () => {
    vi.useFakeTimers();
    const timed = waitForReturn('s', '', 1000);
    vi.advanceTimersByTime(1001);
    await expect(reason(timed.completion)).resolves.toBe('timeout');

    const late = waitForReturn('u', '', 1000);
    vi.setSystemTime(Date.now() + 5000);  // the clock moved on, the timer has not run yet
    acceptLink(`${BASE}?state=u&code=c`);
    await expect(reason(late.completion)).resolves.toBe('timeout');
  });

  it('without the deep-link listener a sign-in cannot wait', async () => {
    resetReturnSlotForTests();
    await expect(reason(waitForReturn('s', '', 1000).completion)).resolves.toBe('restart-required');
  });

  it('a valid return with nothing waiting is one from before a restart', () => {
    const late = vi.fn();
    onReturnWithoutSignIn(late);
    acceptLink(`${BASE}?state=s&code=c`);  // no iss: not valid without a pending sign-in
    expect(late).not.toHaveBeenCalled();
    acceptLink(`${BASE}?state=s&code=c&iss=${ISSUER}`);
    expect(late).toHaveBeenCalledOnce();
  });

  it('names the app scheme in the shell and the relay page in a browser', () => {
    expect(redirectAddress()).toBe(`${window.location.origin}/oauth-callback.html`);
    installFakeShell();
    expect(redirectAddress()).toBe('org.quillmor.desktop:/oauth/callback');
  });
});

describe('plugin sign-in', () => {
  it('checks the address, then hands back the code of its return', async () => {
    const { authorizeInPopup, PluginOAuthError } = await import('./pluginSignIn');
    const { setDesktopSetup } = await import('./desktopSetup');
    setDesktopSetup(Promise.resolve());
    const opened: string[] = [];
    installFakeShell({ 'plugin:opener|open_url': (args) => void opened.push((args as { url: string }).url) });
    const redirect = encodeURIComponent('org.quillmor.desktop:/oauth/callback');
    for (const [address, options] of [
      [`https://idp.example/auth?redirect_uri=${redirect}`, undefined],
      [`https://idp.example/auth?state=s&redirect_uri=https%3A%2F%2Felsewhere`, undefined],
      [`ftp://idp.example/auth?state=s&redirect_uri=${redirect}`, undefined],
      [`https://idp.example/auth?state=s&redirect_uri=${redirect}`, { timeoutMs: 0 }],
      [`https://idp.example/auth?state=s&redirect_uri=${redirect}`, { timeoutMs: 2 ** 31 }],
    ] as const)
      await expect(authorizeInPopup(address, options)).rejects.toEqual(new PluginOAuthError('invalid-request'));

    const code = authorizeInPopup(`https://idp.example/auth?state=p1&redirect_uri=${redirect}`);
    await expect(authorizeInPopup(`https://idp.example/auth?state=p2&redirect_uri=${redirect}`)).rejects.toThrow(
      'Plugin OAuth sign-in failed: already-pending',
    );
    await vi.waitFor(() => expect(opened).toHaveLength(1));
    acceptLink(`${BASE}?state=p1&code=plugin-code`);
    await expect(code).resolves.toBe('plugin-code');

    const denied = authorizeInPopup(`https://idp.example/auth?state=p3&redirect_uri=${redirect}`);
    await vi.waitFor(() => expect(opened).toHaveLength(2));
    acceptLink(`${BASE}?state=p3&code=c&iss=x`);  // a plugin sign-in expects no issuer
    await expect(denied).rejects.toThrow('Plugin OAuth sign-in failed: invalid-callback');
  });
});
