import { describe, expect, it, vi } from 'vitest';
import { relaySignIn, type RelayWindow } from './relay';

function fakeWindow(search: string, opener: RelayWindow['opener']) {
  const timers: (() => void)[] = [];
  const win = {
    location: { search, origin: 'quillmor://localhost', pathname: '/oauth-callback.html', hash: '' },
    history: { replaceState: vi.fn() },
    opener,
    close: vi.fn(),
    setTimeout: vi.fn((handler: () => void) => timers.push(handler)),
  };
  return { win, runTimers: () => timers.forEach((t) => t()) };
}

const openerWindow = () => ({ closed: false, postMessage: vi.fn() });

describe('relaySignIn', () => {
  it.each([
    ['?code=abc&state=s1&iss=https%3A%2F%2Fid.example', { code: 'abc', state: 's1', iss: 'https://id.example' }, 'Signed in. You can close this window.'],
    ['?error=access_denied&state=s1', { error: 'access_denied', state: 's1' }, 'Sign-in failed. You can close this window.'],
  ])('with an opener, posts %s to its origin only and closes itself', (search, fields, status) => {
    const opener = openerWindow();
    const { win, runTimers } = fakeWindow(search, opener);

    expect(relaySignIn(win)).toBe(status);
    expect(opener.postMessage).toHaveBeenCalledExactlyOnceWith(
      { type: 'quillmor-share-oauth', ...fields },
      'quillmor://localhost',
    );
    expect(win.history.replaceState).toHaveBeenCalledWith(null, '', '/oauth-callback.html');
    expect(win.close).not.toHaveBeenCalled();
    runTimers();
    expect(win.close).toHaveBeenCalledOnce();
  });

  it.each([
    ['no opener', null, '?code=x', 'Signed in. Return to the Quillmor tab.'],
    ['no opener', null, '?error=denied', 'Sign-in failed. Return to Quillmor and try again.'],
    ['a closed opener', { ...openerWindow(), closed: true }, '?code=x', 'Signed in. Return to the Quillmor tab.'],
  ])('with %s, clears the address bar, posts nothing and stays open (%s)', (_, opener, search, status) => {
    const { win } = fakeWindow(search, opener);

    expect(relaySignIn(win)).toBe(status);
    expect(win.history.replaceState).toHaveBeenCalledWith(null, '', '/oauth-callback.html');
    if (opener) expect(opener.postMessage).not.toHaveBeenCalled();
    expect(win.setTimeout).not.toHaveBeenCalled();
  });
});
