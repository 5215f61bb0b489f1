// Start-up work that only the desktop shell has. Loaded after the shell test.

import { loadSavedCredentials as readSavedCredentials } from './startupRead';
import { showStartupStatus } from './placeholder';

const SLOW_KEYCHAIN_MS = 300;

/**
 * The keyring read of start-up. When it has not finished 300 ms after
 * start-up began (`startedAt`, from performance.now()), a waiting screen says
 * why: the keyring may be waiting for its unlock prompt.
 */
export async function loadSavedCredentials(startedAt: number = performance.now()): Promise<void> {
  const slow = setTimeout(
    () =>
      showStartupStatus(
        'Waiting for your system keychain…',
        'Quillmor is loading your saved credentials. If your system asked for a password to unlock the keychain, answer that prompt to continue. It may be behind this window.',
      ),
    Math.max(0, SLOW_KEYCHAIN_MS - (performance.now() - startedAt)),
  );
  try {
    await readSavedCredentials();
  } finally {
    clearTimeout(slow);
  }
}
