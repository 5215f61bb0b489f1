// The start-up read: every keyring account the page knows of, read in one
// call before the first screen, then each family restored from the answer in
// a fixed order. A family whose index does not parse is restored as
// unavailable; a failing restore step turns the keyring off for all of them.

import { restoreBrowserShareSignIn, restoreShareSignIn, shareStartupAccounts } from '../signIn/shareSignIn';
import {
  desktopSettingsAccounts,
  fallBackDesktopSettings,
  loadBrowserSettings,
  restoreDesktopSettings,
} from '../credentials/desktopSettings';
import { fallBackPluginCredentials, pluginStartupAccounts, restorePluginCredentials } from '../credentials/pluginCredentials';
import {
  checkPendingPostgresDeletions,
  fallBackPostgresConnections,
  loadBrowserPostgresConnections,
  postgresStartupAccounts,
  restorePostgresConnections,
  retryPendingPostgresDeletions,
} from '../credentials/postgresConnections';
import { fallBackProjectCredentials, projectStartupAccounts, restoreProjectCredentials } from '../credentials/projectCredentials';
import { location, readAll, reportLasting, seal } from '../credentials/store';

type Answer = Record<string, string> | null;

/** The accounts of one family, or null (reported) when its index is malformed. */
function collect(accounts: () => string[]): string[] | null {
  try {
    return accounts();
  } catch (error) {
    reportLasting(error);
    return null;
  }
}

export async function loadSavedCredentials(): Promise<void> {
  if (location() === 'browser') {
    loadBrowserSettings();
    loadBrowserPostgresConnections();
    restoreBrowserShareSignIn();
    return;
  }
  const postgres = collect(postgresStartupAccounts);
  const project = collect(projectStartupAccounts);
  const plugin = collect(pluginStartupAccounts);
  const accounts = [
    ...(postgres ?? []),
    ...desktopSettingsAccounts(),
    ...shareStartupAccounts(),
    ...(project ?? []),
    ...(plugin ?? []),
  ];

  let answer: Answer = null;
  try {
    answer = await readAll(accounts);
  } catch (error) {
    reportLasting(error);
  }

  try {
    await restorePostgresConnections(answer, postgres !== null);
    checkPendingPostgresDeletions();
    await restoreDesktopSettings(answer);
    if (project === null) fallBackProjectCredentials();
    else restoreProjectCredentials(answer);
    if (plugin === null) fallBackPluginCredentials();
    else restorePluginCredentials(answer);
  } catch (error) {
    reportLasting(error);
    fallBackPostgresConnections();
    fallBackDesktopSettings();
    fallBackProjectCredentials();
    fallBackPluginCredentials();
  }
  await restoreShareSignIn(answer);
  void retryPendingPostgresDeletions();
}

/** Before the code of any external plugin is imported. */
export const sealBeforePluginCode = seal;
