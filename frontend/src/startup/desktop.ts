// Start-up work that only the desktop shell has. Loaded after the shell test.

import { invoke } from '../native/bridge';
import { showStartupStatus } from './placeholder';

/** Keychain accounts read at start-up; features that store credentials add theirs. */
export const KNOWN_ACCOUNTS: readonly string[] = [];

const SLOW_KEYCHAIN_MS = 300;

export async function loadSavedCredentials(): Promise<unknown> {
  const slow = setTimeout(
    () =>
      showStartupStatus(
        'Waiting for your system keychain…',
        'Quillmor is loading your saved credentials. If your system asked for a password to unlock the keychain, answer that prompt to continue. It may be behind this window.',
      ),
    SLOW_KEYCHAIN_MS,
  );
  try {
    return await invoke('secure_store_get_many', { accounts: KNOWN_ACCOUNTS });
  } finally {
    clearTimeout(slow);
  }
}
