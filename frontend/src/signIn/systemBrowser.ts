// Inside the desktop shell a sign-in opens its authorisation page in the
// user's web browser and waits, in the return slot, for the link that
// brings the answer back.

import { invoke } from '../native/bridge';
import { waitForReturn } from './returnSlot';

/** The browser could not be asked to open the address. */
export class BrowserLaunchError extends Error {
  constructor() {
    super('launch-failed');
    this.name = 'BrowserLaunchError';
  }
}

/**
 * Takes the return slot, opens `address` in the browser and answers the
 * returned code; fails with the slot's SignInReturnError or BrowserLaunchError.
 * `onWaiting` receives the cancel of the wait.
 */
export async function signInInSystemBrowser(
  address: string,
  state: string,
  issuer: string,
  timeoutMs: number,
  onWaiting?: (cancel: () => void) => void,
): Promise<string> {
  const wait = waitForReturn(state, issuer, timeoutMs);
  onWaiting?.(wait.cancel);
  try {
    await invoke('plugin:opener|open_url', { url: address });
  } catch {
    wait.cancel();
    wait.completion.catch(() => undefined);
    throw new BrowserLaunchError();
  }
  return wait.completion;
}
