// Sign-in in a browser: the authorisation page opens in a popup, which ends at
// the relay page "/oauth-callback.html"; the relay posts the answer back to
// this window and closes itself.

import { SignInReturnError } from './returnSlot';

export type PopupFailure = 'popup-blocked' | 'cancelled';

export class PopupSignInError extends Error {
  constructor(readonly reason: PopupFailure) {
    super(reason);
    this.name = 'PopupSignInError';
  }
}

const CLOSED_CHECK_MS = 500;

/** Opens the sign-in popup at once (before any await, or browsers block it). */
export function openSignInPopup(name: string, features: string): Window {
  const popup = window.open('about:blank', name, features);
  if (!popup) throw new PopupSignInError('popup-blocked');
  return popup;
}

/**
 * The code the relay page posts from `popup`; fails with the return slot's
 * reasons, or "cancelled" when the user closes the popup.
 */
export function waitForPopup(popup: Window, state: string, issuer: string, timeoutMs: number): Promise<string> {
  return new Promise((resolve, reject) => {
    const finish = (outcome: () => void) => {
      window.removeEventListener('message', onMessage);
      clearInterval(closedCheck);
      clearTimeout(timer);
      outcome();
    };
    const fail = (reason: ConstructorParameters<typeof SignInReturnError>[0]) =>
      finish(() => reject(new SignInReturnError(reason)));
    const onMessage = (event: MessageEvent) => {
      if (event.origin !== window.location.origin || event.source !== popup) return;
      const data = event.data as Record<string, unknown> | null;
      if (!data || typeof data !== 'object' || data.type !== 'quillmor-share-oauth') return fail('malformed');
      if (typeof data.error === 'string' && data.error !== '') return fail('access-denied');
      if (data.state !== state) return fail('state-mismatch');
      if (data.iss !== undefined && data.iss !== issuer) return fail('issuer-mismatch');
      if (typeof data.code !== 'string' || data.code === '') return fail('malformed');
      const code = data.code;
      finish(() => resolve(code));
    };
    const closedCheck = setInterval(() => {
      if (popup.closed) finish(() => reject(new PopupSignInError('cancelled')));
    }, CLOSED_CHECK_MS);
    const timer = setTimeout(() => fail('timeout'), timeoutMs);
    window.addEventListener('message', onMessage);
  });
}

/** 32 random bytes in base64url without padding (43 characters). */
export function randomUrlSafe(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(32));
  return base64Url(bytes);
}

export function base64Url(bytes: Uint8Array): string {
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** The S256 code challenge of a PKCE verifier. */
export async function codeChallenge(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return base64Url(new Uint8Array(digest));
}
