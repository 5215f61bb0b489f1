// The sign-in relay: the identity provider redirects a popup here, and this
// page hands the answer to the Quillmor window that opened it.

export interface RelayWindow {
  location: { search: string; origin: string; pathname: string; hash: string };
  history: { replaceState(data: unknown, unused: string, url?: string): void };
  opener: { closed: boolean; postMessage(message: unknown, targetOrigin: string): void } | null;
  close(): void;
  setTimeout(handler: () => void, ms: number): unknown;
}

const RELAYED_PARAMS = ['code', 'state', 'iss', 'error'] as const;
const CLOSE_AFTER_MS = 400;

/** Relays the sign-in answer and returns the status text to show. */
export function relaySignIn(win: RelayWindow): string {
  const params = new URLSearchParams(win.location.search);
  const message: Record<string, string> = { type: 'quillmor-share-oauth' };
  for (const name of RELAYED_PARAMS) {
    const value = params.get(name);
    if (value !== null) message[name] = value;
  }
  // The code must not stay in the address bar or the history.
  win.history.replaceState(null, '', win.location.pathname + win.location.hash);

  const failed = 'error' in message;
  const opener = win.opener;
  if (!opener || opener.closed) {
    return failed ? 'Sign-in failed. Return to Quillmor and try again.' : 'Signed in. Return to the Quillmor tab.';
  }
  opener.postMessage(message, win.location.origin);
  win.setTimeout(() => win.close(), CLOSE_AFTER_MS);
  return failed ? 'Sign-in failed. You can close this window.' : 'Signed in. You can close this window.';
}
