// Start-up work that only the desktop shell has. Loaded after the shell test.

import { logFailure } from '../log';
import { invoke, listen, type UnlistenFn } from '../native/bridge';
import { notify } from '../notifications/store';
import { showStartupStatus } from './placeholder';

/** Keychain accounts read at start-up; features that store credentials add theirs. */
export const KNOWN_ACCOUNTS: readonly string[] = [];

const SLOW_KEYCHAIN_MS = 300;

async function takePendingProjectPaths(): Promise<string[]> {
  const paths = await invoke('take_pending_project_paths');
  if (!Array.isArray(paths) || !paths.every((p) => typeof p === 'string')) {
    throw new Error('take_pending_project_paths answered with something other than a list of paths.');
  }
  return paths;
}

async function announcePendingProjects(pick: (paths: string[]) => string[]): Promise<void> {
  try {
    for (const path of pick(await takePendingProjectPaths())) {
      notify('info', `Project file received: ${path}`, 'Opening projects is coming in a later version of Quillmor.');
    }
  } catch (error) {
    logFailure('Taking the pending project files failed', error);
    notify('error', 'Could not open the project file passed to Quillmor.');
  }
}

/** The first pending path is the project Quillmor was started with. */
export function openLaunchProject(): Promise<void> {
  return announcePendingProjects((paths) => paths.slice(0, 1));
}

/** The shell announces files handed to the running program; take them on each event. */
export function watchProjectFileRequests(): Promise<UnlistenFn> {
  return listen('open-project-files', () => void announcePendingProjects((paths) => paths));
}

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
