import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { keyringShell } from '../testing/keyringShell';
import { installFakeShell } from '../testing/fakeShell';
import { resetShareSignInForTests, shareSignInStatus } from '../signIn/shareSignIn';
import { SETTINGS_KEY, desktopSettings, desktopSettingsSync, resetDesktopSettingsForTests, updateDesktopSettings } from '../credentials/desktopSettings';
import {
  INDEX_KEY,
  LEGACY_KEY,
  PENDING_DELETIONS_KEY,
  forgetPostgresConnection,
  rememberPostgresConnection,
  resetPostgresConnectionsForTests,
  savedPostgresConnections,
} from '../credentials/postgresConnections';
import { resetPluginCredentialsForTests } from '../credentials/pluginCredentials';
import { PROJECT_INDEX_KEY, resetProjectCredentialsForTests, storeProjectCredentials } from '../credentials/projectCredentials';
import { loadSavedCredentials, sealBeforePluginCode } from './startupRead';
import { bannerError, currentStatus, resetCredentialStoreForTests } from '../credentials/store';

const SETTINGS_ACCOUNTS = ['settings.shareToken', 'settings.cesiumIonToken', 'settings.mapboxAccessToken', 'settings.arcgisApiKey'];
const SHARE_ACCOUNT = 'share.oauth.refreshToken.https://share.quillmor.app';
const ID_1 = '11111111-1111-4111-8111-111111111111';
const ID_2 = '22222222-2222-4222-8222-222222222222';

function freshPage(): void {
  resetCredentialStoreForTests();
  resetDesktopSettingsForTests();
  resetPostgresConnectionsForTests();
  resetProjectCredentialsForTests();
  resetPluginCredentialsForTests();
  resetShareSignInForTests();
}

beforeEach(() => {
  localStorage.clear();
  freshPage();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => localStorage.clear());

const reads = (keyring: ReturnType<typeof keyringShell>) =>
  keyring.calls().filter(([cmd]) => cmd === 'secure_store_get_many').map(([, args]) => (args as { accounts: string[] }).accounts);

describe('the start-up read', () => {
  it('reads once, with the settings and share accounts, and does not seal afterwards', async () => {
    const keyring = keyringShell();
    await loadSavedCredentials();
    await sealBeforePluginCode();
    expect(reads(keyring)).toEqual([[...SETTINGS_ACCOUNTS, SHARE_ACCOUNT]]);
    expect(keyring.calls().map(([cmd]) => cmd)).toEqual(['secure_store_get_many']);
    expect(bannerError()).toBeNull();
  });

  it('in a browser calls none of the secure-store commands', async () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ mapboxAccessToken: 'pk.browser' }));
    await loadSavedCredentials();
    expect(desktopSettings().mapboxAccessToken).toBe('pk.browser');
  });

  it('moves a secret found in local storage into the keyring, where it wins', async () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ mapboxAccessToken: 'pk.local', theme: 'dark' }));
    const keyring = keyringShell({ 'settings.mapboxAccessToken': 'pk.keyring', 'settings.arcgisApiKey': 'ak' });
    await loadSavedCredentials();
    expect(desktopSettings()).toMatchObject({ mapboxAccessToken: 'pk.local', arcgisApiKey: 'ak', theme: 'dark' });
    expect(keyring.items.get('settings.mapboxAccessToken')).toBe('pk.local');
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY) as string)).toMatchObject({ mapboxAccessToken: '', arcgisApiKey: '', theme: 'dark' });

    updateDesktopSettings((s) => ({ ...s, arcgisApiKey: '' }));
    await vi.waitFor(() => expect(keyring.items.has('settings.arcgisApiKey')).toBe(false));
  });

  it('keeps S3 secrets out of local storage', async () => {
    const keyring = keyringShell();
    await loadSavedCredentials();
    updateDesktopSettings((s) => ({ ...s, s3Connections: [{ id: 's3-ab', name: 'Archive', secretAccessKey: 'wJal', sessionToken: '' }] }));
    await vi.waitFor(() => expect(keyring.items.get('s3.s3-ab.secretAccessKey')).toBe('wJal'));
    expect(localStorage.getItem(SETTINGS_KEY)).not.toContain('wJal');

    freshPage();
    const again = keyringShell(Object.fromEntries(keyring.items));
    await loadSavedCredentials();
    expect(reads(again)[0]).toEqual(expect.arrayContaining(['s3.s3-ab.secretAccessKey', 's3.s3-ab.sessionToken']));
    expect(desktopSettings().s3Connections[0].secretAccessKey).toBe('wJal');
  });

  it('a failing read is a lasting error: new secrets stay in memory, and plugin code is sealed off', async () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ cesiumIonToken: 'old' }));
    const shell = installFakeShell({ secure_store_get_many: () => Promise.reject('Cannot autolaunch D-Bus'), secure_store_seal: () => null });
    await loadSavedCredentials();
    expect(currentStatus()).toMatchObject({ error: 'Cannot autolaunch D-Bus', lasting: true });
    expect(desktopSettingsSync()).toBe(false);
    expect(desktopSettings().cesiumIonToken).toBe('old');

    updateDesktopSettings((s) => ({ ...s, mapboxAccessToken: 'pk.new' }));
    const stored = localStorage.getItem(SETTINGS_KEY) as string;
    expect(stored).not.toContain('pk.new');
    expect(JSON.parse(stored).cesiumIonToken).toBe('old');  // what was there stays until migration succeeds
    await sealBeforePluginCode();
    expect(shell.internals.invoke.mock.calls.map(([cmd]) => cmd)).toEqual(['secure_store_get_many', 'secure_store_seal']);
  });

  it('a malformed PostGIS index leaves PostGIS out of the read and turns its keyring use off', async () => {
    localStorage.setItem(INDEX_KEY, JSON.stringify(Array.from({ length: 11 }, () => crypto.randomUUID())));
    localStorage.setItem(LEGACY_KEY, JSON.stringify(['host=old']));
    const keyring = keyringShell();
    await loadSavedCredentials();
    expect(reads(keyring)[0].some((a) => a.startsWith('postgres.'))).toBe(false);
    expect(bannerError()).toBe('The saved PostGIS connection index is malformed.');
    expect(savedPostgresConnections()).toEqual(['host=old']);
    expect(() => forgetPostgresConnection('host=old')).toThrow('The saved PostgreSQL connection list could not be updated.');
  });
});

describe('saved PostGIS connections', () => {
  it('migrates the old list into the keyring, reusing the ids that hold the same string', async () => {
    localStorage.setItem(INDEX_KEY, JSON.stringify([ID_1, ID_2]));
    localStorage.setItem(LEGACY_KEY, JSON.stringify(['host=b password=2', 'host=a password=1', 7]));
    const keyring = keyringShell({ [`postgres.connection.${ID_2}`]: 'host=a password=1', [`postgres.connection.${ID_1}`]: 'host=gone' });
    await loadSavedCredentials();
    expect(savedPostgresConnections()).toEqual(['host=b password=2', 'host=a password=1']);
    const index = JSON.parse(localStorage.getItem(INDEX_KEY) as string);
    expect(index[1]).toBe(ID_2);
    // ID_1 holds another string: the new entry gets an id of its own, and ID_1's stale item goes.
    expect(index[0]).not.toBe(ID_1);
    expect(Object.fromEntries(keyring.items)).toEqual({
      [`postgres.connection.${index[0]}`]: 'host=b password=2',
      [`postgres.connection.${ID_2}`]: 'host=a password=1',
    });
    expect(localStorage.getItem(LEGACY_KEY)).toBeNull();
  });

  it('a first start with the keyring remembers and forgets connections', async () => {
    const keyring = keyringShell();
    await loadSavedCredentials();
    rememberPostgresConnection('postgresql://u:secret@db/x');
    await vi.waitFor(() => expect([...keyring.items.values()]).toContain('postgresql://u:secret@db/x'));
    expect(localStorage.getItem(INDEX_KEY)).not.toContain('secret');
    const { list, deleted } = forgetPostgresConnection('postgresql://u:secret@db/x');
    expect(list).toEqual([]);
    await expect(deleted).resolves.toBe(true);
    expect(keyring.items.size).toBe(0);
  });

  it('a delete that fails stays pending and the next start deletes it', async () => {
    const keyring = keyringShell();
    await loadSavedCredentials();
    rememberPostgresConnection('host=a');
    await vi.waitFor(() => expect(keyring.items.size).toBe(1));
    const account = [...keyring.items.keys()][0];
    keyring.fail.add(account);
    await expect(forgetPostgresConnection('host=a').deleted).resolves.toBe(false);
    expect(JSON.parse(localStorage.getItem(PENDING_DELETIONS_KEY) as string)).toHaveLength(1);

    freshPage();
    const next = keyringShell(Object.fromEntries(keyring.items));
    await loadSavedCredentials();
    await vi.waitFor(() => {
      expect(next.items.size).toBe(0);
      expect(localStorage.getItem(PENDING_DELETIONS_KEY)).toBeNull();
    });
  });

  it('a missing stored connection is reported and the start keeps the index as it was', async () => {
    localStorage.setItem(INDEX_KEY, JSON.stringify([ID_1, ID_2]));
    keyringShell({ [`postgres.connection.${ID_2}`]: 'host=b' });
    await loadSavedCredentials();
    expect(savedPostgresConnections()).toEqual(['host=b']);
    expect(bannerError()).toBe('A saved PostGIS connection could not be restored from your system keychain.');
    expect(JSON.parse(localStorage.getItem(INDEX_KEY) as string)).toEqual([ID_1, ID_2]);
  });

  it('an empty or failed start-up read rewrites no saved list', async () => {
    const lists = {
      [INDEX_KEY]: JSON.stringify([ID_1, ID_2]),
      [PROJECT_INDEX_KEY]: JSON.stringify(['project.env.TOKEN', 'project.geocoding.apiKey.g1']),
    };
    for (const answer of [() => ({}), () => Promise.reject('Your system keyring is locked. Unlock it and try again.')]) {
      freshPage();
      for (const [key, value] of Object.entries(lists)) localStorage.setItem(key, value);
      installFakeShell({ secure_store_get_many: answer, secure_store_seal: () => null });
      await loadSavedCredentials();
      for (const [key, value] of Object.entries(lists)) expect(localStorage.getItem(key)).toBe(value);
      expect(savedPostgresConnections()).toEqual([]);
    }
  });
});

describe('a change after a partial start-up read', () => {
  // ID_1 and project.env.LOST are listed, but the keyring does not hand them over at start.
  const pg = (id: string) => `postgres.connection.${id}`;
  const start = async () => {
    localStorage.setItem(INDEX_KEY, JSON.stringify([ID_1, ID_2]));
    localStorage.setItem(PROJECT_INDEX_KEY, JSON.stringify(['project.env.LOST', 'project.env.KEPT']));
    const keyring = keyringShell({ [pg(ID_2)]: 'host=b', 'project.env.KEPT': 'k' });
    await loadSavedCredentials();
    keyring.items.set(pg(ID_1), 'host=unread');
    keyring.items.set('project.env.LOST', 'lost');
    return keyring;
  };
  const index = (key: string) => JSON.parse(localStorage.getItem(key) as string);

  it.each([
    ['adding a PostGIS connection', () => rememberPostgresConnection('host=new'), INDEX_KEY, ['(new)', ID_1, ID_2], 5],
    ['forgetting one', () => forgetPostgresConnection('host=b').deleted, INDEX_KEY, [ID_1], 3],
    ['storing a project credential', () => storeProjectCredentials({ 'project.env.NEW': 'n' }), PROJECT_INDEX_KEY,
      ['project.env.LOST', 'project.env.KEPT', 'project.env.NEW'], 5],
    ['clearing one', () => storeProjectCredentials({ 'project.env.KEPT': '' }), PROJECT_INDEX_KEY, ['project.env.LOST'], 3],
  ])('%s keeps the unread entry listed and its item stored', async (_, change, key, listed, items) => {
    const keyring = await start();
    await change();
    await vi.waitFor(() => expect(keyring.items.size).toBe(items));
    expect(index(key)).toEqual(listed.map((entry, i) => (entry === '(new)' ? index(key)[i] : entry)));

    // The next start reads the unread entry again.
    freshPage();
    const next = keyringShell(Object.fromEntries(keyring.items));
    await loadSavedCredentials();
    const unread = key === INDEX_KEY ? pg(ID_1) : 'project.env.LOST';
    expect(reads(next)[0]).toContain(unread);
    if (key === INDEX_KEY) expect(savedPostgresConnections()).toContain('host=unread');
  });

  it('clearing an unread project credential deletes its item and then unlists it', async () => {
    const keyring = await start();
    await expect(storeProjectCredentials({ 'project.env.LOST': '' })).resolves.toBe(true);
    expect(keyring.items.has('project.env.LOST')).toBe(false);
    expect(index(PROJECT_INDEX_KEY)).toEqual(['project.env.KEPT']);
  });

  it('unread ids count toward the ten: the oldest readable connection goes, or a new one is not saved', async () => {
    const unread = Array.from({ length: 8 }, () => crypto.randomUUID());
    localStorage.setItem(INDEX_KEY, JSON.stringify([ID_1, ...unread, ID_2]));
    const keyring = keyringShell({ [pg(ID_1)]: 'host=a', [pg(ID_2)]: 'host=b' });
    await loadSavedCredentials();
    rememberPostgresConnection('host=new');
    await vi.waitFor(() => expect(keyring.items.has(pg(ID_2))).toBe(false));
    expect(savedPostgresConnections()).toEqual(['host=new', 'host=a']);
    const ids = index(INDEX_KEY);
    expect(ids).toHaveLength(10);
    expect(ids.slice(1)).toEqual([ID_1, ...unread]);

    // With only unread ids besides it, the list is full.
    localStorage.setItem(INDEX_KEY, JSON.stringify([...unread, ID_1, ID_2]));
    freshPage();
    keyringShell({});
    await loadSavedCredentials();
    rememberPostgresConnection('host=new');
    expect(index(INDEX_KEY)).toEqual([...unread, ID_1, ID_2]);
    expect(savedPostgresConnections()).toEqual([]);
    expect(bannerError()).toBe(
      'The PostGIS connection was not saved: the list of ten is full of saved connections your system keychain did not hand over at start-up.',
    );
  });
});

describe('the share sign-in at start', () => {
  it('is restored from its account, unless the marker says the account may be stale', async () => {
    keyringShell({ [SHARE_ACCOUNT]: 'refresh-1' });
    await loadSavedCredentials();
    expect(shareSignInStatus().issuer).toBe('https://share.quillmor.app');

    freshPage();
    localStorage.setItem('quillmor.share.oauth.unsavedIssuers', JSON.stringify(['https://share.quillmor.app']));
    const keyring = keyringShell({ [SHARE_ACCOUNT]: 'refresh-1' });
    await loadSavedCredentials();
    expect(shareSignInStatus().issuer).toBeNull();
    expect(keyring.items.has(SHARE_ACCOUNT)).toBe(false);
    expect(localStorage.getItem('quillmor.share.oauth.unsavedIssuers')).toBeNull();
  });
});
