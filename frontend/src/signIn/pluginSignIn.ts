// Sign-ins that plugins start (`authorizeInPopup` and `getOAuthRedirectUri`
// of the app interface). The plugin builds the whole authorisation address
// and exchanges the code itself; the page only checks the address, opens it
// and hands back the code from the return slot (inside the shell) or from the
// relay page (in a browser).

import { isNativeShell } from '../native/bridge';
import { waitForDesktopSetup } from './desktopSetup';
import { PopupSignInError, openSignInPopup, waitForPopup } from './popup';
import { SignInReturnError, redirectAddress, returnSlotTaken } from './returnSlot';
import { BrowserLaunchError, signInInSystemBrowser } from './systemBrowser';

const DEFAULT_TIMEOUT_MS = 300_000;
const MAX_TIMEOUT_MS = 2_147_483_647;

export class PluginOAuthError extends Error {
  constructor(readonly reason: string) {
    super(`Plugin OAuth sign-in failed: ${reason}`);
    this.name = 'PluginOAuthError';
  }
}

let running = false;

export function getOAuthRedirectUri(): string {
  return redirectAddress();
}

function checkedRequest(address: unknown, options: unknown): { url: URL; state: string; timeoutMs: number } {
  const timeout = (options as { timeoutMs?: unknown } | undefined)?.timeoutMs;
  const timeoutMs = timeout === undefined ? DEFAULT_TIMEOUT_MS : timeout;
  let url: URL;
  try {
    url = new URL(String(address));
  } catch {
    throw new PluginOAuthError('invalid-request');
  }
  const state = url.searchParams.get('state');
  const ok =
    (url.protocol === 'https:' || url.protocol === 'http:') &&
    !!state &&
    url.searchParams.get('redirect_uri') === redirectAddress() &&
    typeof timeoutMs === 'number' &&
    Number.isFinite(timeoutMs) &&
    timeoutMs > 0 &&
    timeoutMs <= MAX_TIMEOUT_MS;
  if (!ok) throw new PluginOAuthError('invalid-request');
  return { url, state: state as string, timeoutMs: timeoutMs as number };
}

async function inShell(url: URL, state: string, timeoutMs: number): Promise<string> {
  try {
    await waitForDesktopSetup();
  } catch {
    throw new PluginOAuthError('restart-required');
  }
  if (returnSlotTaken()) throw new PluginOAuthError('already-pending');
  try {
    return await signInInSystemBrowser(url.toString(), state, '', timeoutMs);
  } catch (error) {
    if (error instanceof BrowserLaunchError) throw new PluginOAuthError('launch-failed');
    const reason = error instanceof SignInReturnError ? error.reason : '';
    throw new PluginOAuthError(['access-denied', 'timeout', 'restart-required'].includes(reason) ? reason : 'invalid-callback');
  }
}

/** The authorisation code for the plugin's own authorisation address. */
export function authorizeInPopup(authorizationUrl: string, options?: { timeoutMs?: number }): Promise<string> {
  let request;
  try {
    request = checkedRequest(authorizationUrl, options);
  } catch (error) {
    return Promise.reject(error);
  }
  if (running) return Promise.reject(new PluginOAuthError('already-pending'));
  const { url, state, timeoutMs } = request;
  if (isNativeShell()) {
    running = true;
    return inShell(url, state, timeoutMs).finally(() => {
      running = false;
    });
  }
  let popup: Window;
  try {
    popup = openSignInPopup('quillmor-plugin-oauth', 'popup,width=520,height=720');
  } catch {
    return Promise.reject(new PluginOAuthError('popup-blocked'));
  }
  running = true;
  popup.location.href = url.toString();
  return waitForPopup(popup, state, '', timeoutMs)
    .catch((error: unknown) => {
      popup.close();
      const reason = error instanceof SignInReturnError || error instanceof PopupSignInError ? error.reason : 'invalid-callback';
      throw new PluginOAuthError(reason);
    })
    .finally(() => {
      running = false;
    });
}
