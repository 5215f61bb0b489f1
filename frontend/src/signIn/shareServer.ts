// The share server's address (the issuer): the deployment policy's
// `sharing.shareUrl`, else the runtime deployment settings, else the build
// setting, else the product's own server. "off" turns sharing off, and so
// does an address that is not https (or http on the loopback host), that
// carries a user name or password, or a query or fragment.

import { deploymentSetting } from '../policy/deploymentPolicy';

export const DEFAULT_SHARE_URL = 'https://share.quillmor.app';
const SETTING = 'VITE_QUILLMOR_SHARE_URL';

export function shareUrlSetting(): string | null {
  return deploymentSetting(SETTING)?.trim() ?? null;
}

/** The issuer for an address, or null when the address is not acceptable. */
export function issuerOf(address: string): string | null {
  if (address.includes('?') || address.includes('#')) return null;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  const loopback = url.hostname === 'localhost' || url.hostname === '127.0.0.1';
  if (!(url.protocol === 'https:' || (url.protocol === 'http:' && loopback))) return null;
  if (url.username !== '' || url.password !== '') return null;
  return address.replace(/\/+$/, '');
}

/** The configured share server, or null when sharing is off. */
export function configuredShareIssuer(): string | null {
  const value = shareUrlSetting() ?? DEFAULT_SHARE_URL;
  if (value.toLowerCase() === 'off') return null;
  return issuerOf(value);
}
