import { useEffect, useState } from 'preact/hooks';
import './keychainBanner.css';
import { bannerError, currentStatus, dismissStatus, subscribeStatus } from './store';

/** Shown while the keyring could not be used, until the user closes it. */
export function KeychainBanner() {
  const [status, setStatus] = useState(currentStatus());
  useEffect(() => subscribeStatus(setStatus), []);
  const error = bannerError(status);
  if (error === null) return null;
  return (
    <div class="keychain-banner" role="alert" data-testid="keychain-banner">
      <p>
        Your system keychain could not be used ({error}). New credentials last only until Quillmor closes; previously
        saved credentials may remain in browser storage until migration succeeds.
      </p>
      <button type="button" class="icon-button" aria-label="Close" onClick={() => dismissStatus(status.revision)}>
        ×
      </button>
    </div>
  );
}
