// What Settings → Accounts lists: every credential this page keeps, by
// service, with a label that never holds the secret, and how to remove it.

import { clearSettingsAccount, desktopSettings, storedSettingsAccounts } from '../credentials/desktopSettings';
import { removePluginAccount, storedPluginAccounts } from '../credentials/pluginCredentials';
import { forgetPostgresConnection, postgresAccount, savedPostgresEntries } from '../credentials/postgresConnections';
import { connectionLabel } from '../credentials/connectionLabel';
import { storeProjectCredentials, storedProjectAccounts } from '../credentials/projectCredentials';
import { shareSignInStatus, signOut, storedShareAccount } from '../signIn/shareSignIn';

export interface StoredCredential {
  service: string;
  account: string;
  label: string;
  remove(): Promise<unknown>;
}

const TOKEN_NAMES: Record<string, string> = {
  'settings.shareToken': 'Share API token',
  'settings.cesiumIonToken': 'Cesium ion token',
  'settings.mapboxAccessToken': 'Mapbox access token',
  'settings.arcgisApiKey': 'ArcGIS API key',
};

function settingsCredential(account: string): StoredCredential {
  const remove = async () => clearSettingsAccount(account);
  if (account.startsWith('settings.')) return { service: 'Service tokens', account, label: TOKEN_NAMES[account] ?? account, remove };
  const [, id, secret] = account.split('.');
  const connection = desktopSettings().s3Connections.find((c) => c.id === id);
  const name = typeof connection?.name === 'string' && connection.name ? connection.name : id;
  const what = secret === 'sessionToken' ? 'session token' : 'secret access key';
  return { service: 'S3 connections', account, label: `${name}: ${what}`, remove };
}

export function storedCredentials(): StoredCredential[] {
  const list: StoredCredential[] = storedSettingsAccounts().map(settingsCredential);
  for (const saved of savedPostgresEntries())
    list.push({
      service: 'PostGIS connections',
      account: postgresAccount(saved.id),
      label: connectionLabel(saved.connectionString),
      remove: () => forgetPostgresConnection(saved.connectionString).deleted,
    });
  const share = storedShareAccount();
  if (share)
    list.push({
      service: 'Quillmor sharing',
      account: share,
      label: `Sign-in to ${shareSignInStatus().issuer ?? share.replace('share.oauth.refreshToken.', '')}`,
      remove: () => signOut(),
    });
  for (const account of storedProjectAccounts())
    list.push({ service: 'Projects', account, label: account.replace(/^project\./, ''), remove: () => storeProjectCredentials({ [account]: '' }) });
  for (const account of storedPluginAccounts())
    list.push({ service: 'Plugins', account, label: account.replace(/^plugin\./, ''), remove: async () => removePluginAccount(account) });
  return list;
}

export function removeStoredCredential(credential: StoredCredential): Promise<unknown> {
  return credential.remove();
}
