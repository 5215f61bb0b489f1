import { describe, expect, it } from 'vitest';
import { keychainBannerText } from './KeychainBanner';

describe('keychain banner', () => {
  it('says "locked" for a locked keychain', () => {
    const { message, reason } = keychainBannerText('Cannot create an item in a locked collection');
    expect(message).toMatch(/^Your system keychain is locked/);
    expect(reason).toBeNull();
  });

  it('gives any other error as the reason, without doubled punctuation', () => {
    const { message, reason } = keychainBannerText('A saved PostGIS connection could not be restored from your system keychain.');
    expect(message).not.toMatch(/migration/);
    expect(reason).toBe('A saved PostGIS connection could not be restored from your system keychain');
  });
});
