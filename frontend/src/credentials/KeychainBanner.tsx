import { useEffect, useState } from 'preact/hooks';
import './keychainBanner.css';
import { bannerError, currentStatus, dismissStatus, subscribeStatus } from './store';

/** What the banner says for the keychain's error: a locked keychain is named as such, anything else is given as the reason. */
export function keychainBannerText(error: string): { message: string; reason: string | null } {
  if (/\block(ed)?\b/i.test(error))
    return {
      message:
        'Your system keychain is locked, so Quillmor cannot use your saved credentials. Unlock it and restart Quillmor. Until then, credentials you enter are kept only until Quillmor closes.',
      reason: null,
    };
  return {
    message:
      'Quillmor could not use your system keychain, so your saved credentials may be missing, and credentials you enter now are kept only until Quillmor closes.',
    reason: error.trim().replace(/[.\s]+$/, ''),
  };
}

/** Shown while the keyring could not be used, until the user closes it. */
export function KeychainBanner() {
  const [status, setStatus] = useState(currentStatus());
  useEffect(() => subscribeStatus(setStatus), []);
  const error = bannerError(status);
  if (error === null) return null;
  const { message, reason } = keychainBannerText(error);
  return (
    <div class="keychain-banner" role="alert" data-testid="keychain-banner">
      <p>
        {message}
        {reason && <span class="keychain-reason">Reason: {reason}.</span>}
      </p>
      <button type="button" class="icon-button" aria-label="Close" onClick={() => dismissStatus(status.revision)}>
        ×
      </button>
    </div>
  );
}
