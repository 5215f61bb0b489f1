import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../testing/fakeShell';
import { keyringShell } from '../testing/keyringShell';
import {
  bannerError,
  currentStatus,
  deleteAccount,
  dismissStatus,
  hasPendingWrite,
  isValidAccount,
  location,
  queueChanges,
  readAll,
  resetCredentialStoreForTests,
  seal,
} from './store';

beforeEach(() => {
  resetCredentialStoreForTests();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => resetCredentialStoreForTests());

describe('account names', () => {
  it.each([
    ['settings.mapboxAccessToken', true],
    ['', false],
    ['a'.repeat(512), true],
    ['a'.repeat(513), false],
    ['é'.repeat(256), true],
    ['é'.repeat(257), false],
    ['tab\there', false],
    ['c1\u0085', false],
    ['nbsp\u00a0ok', true],
  ])('%j is valid: %s', (name, valid) => expect(isValidAccount(name)).toBe(valid));
});

describe('the write chain', () => {
  it('writes what changed, deletes what was cleared, and never writes an empty item', async () => {
    const keyring = keyringShell({ a: '1', b: '2' });
    await queueChanges({ a: '1', b: '2' }, { a: '1', b: '', c: '3' });
    expect(Object.fromEntries(keyring.items)).toEqual({ a: '1', c: '3' });
    expect(keyring.calls()).toEqual([
      ['secure_store_delete', { account: 'b' }],
      ['secure_store_set', { account: 'c', secret: '3' }],
    ]);
  });

  it('writes the stored value again when a change is undone before the flush', async () => {
    const keyring = keyringShell({ a: 'stored' });
    const first = queueChanges({ a: 'stored' }, { a: 'edited' });
    const second = queueChanges({ a: 'edited' }, { a: 'stored' });
    await Promise.all([first, second]);
    expect(keyring.items.get('a')).toBe('stored');
    expect(keyring.calls().at(-1)).toEqual(['secure_store_set', { account: 'a', secret: 'stored' }]);
  });

  it('keeps a failed write pending, shows it, and retries it with the next flush', async () => {
    const keyring = keyringShell();
    keyring.fail.add('a');
    await queueChanges({}, { a: '1', b: '2' });
    expect(keyring.items.get('b')).toBe('2');
    expect(hasPendingWrite('a')).toBe(true);
    expect(currentStatus().failedAccounts).toEqual(new Set(['a']));
    expect(bannerError()).toBe('The collection is locked.');
    expect(currentStatus().lasting).toBe(false);

    keyring.fail.clear();
    await queueChanges({}, {});
    expect(keyring.items.get('a')).toBe('1');
    expect(hasPendingWrite('a')).toBe(false);
    expect(currentStatus().error).toBeNull();
  });

  it('a dismissed error stays hidden until the next report', async () => {
    const keyring = keyringShell();
    keyring.fail.add('a');
    await deleteAccount('a');
    expect(bannerError()).toBe('The collection is locked.');
    dismissStatus(currentStatus().revision);
    expect(bannerError()).toBeNull();
    await deleteAccount('a');
    expect(bannerError()).toBe('The collection is locked.');
  });
});

describe('reading once', () => {
  it('does not seal after the start-up read, and seals when that read failed', async () => {
    const keyring = keyringShell({ a: '1' });
    await expect(readAll(['a', 'b'])).resolves.toEqual({ a: '1' });
    await seal();
    expect(keyring.calls().map(([cmd]) => cmd)).toEqual(['secure_store_get_many']);

    resetCredentialStoreForTests();
    const failing = installFakeShell({ secure_store_get_many: () => Promise.reject('locked'), secure_store_seal: () => null });
    await expect(readAll([])).rejects.toBe('locked');
    await seal();
    await seal();
    expect(failing.internals.invoke.mock.calls.map(([cmd]) => cmd)).toEqual(['secure_store_get_many', 'secure_store_seal']);
  });

  it('outside the shell the store is the browser, and seal calls nothing', async () => {
    expect(location()).toBe('browser');
    await expect(seal()).resolves.toBeUndefined();
  });
});
