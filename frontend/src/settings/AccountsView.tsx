// Settings → Accounts: the sign-ins (share server, Earth Engine) with their
// state, the service tokens, and every credential the page keeps, listed by
// service, never with its value.

import { useEffect, useState } from 'preact/hooks';
import {
  TOKEN_SETTINGS,
  type TokenSetting,
  desktopSettings,
  subscribeDesktopSettings,
  updateDesktopSettings,
} from '../credentials/desktopSettings';
import { errorMessage } from '../log';
import { location, savedSecretHint, subscribeStatus } from '../credentials/store';
import {
  earthEngineSession,
  endEarthEngineSession,
  startEarthEngineSession,
  subscribeEarthEngineSession,
  chooseClientId,
} from '../signIn/earthEngine';
import {
  ShareOAuthError,
  cancelSignIn,
  shareErrorMessage,
  shareSignInStatus,
  signIn,
  signOut,
  subscribeShareSignIn,
} from '../signIn/shareSignIn';
import { configuredShareIssuer } from '../signIn/shareServer';
import { ArcGisOAuthError, signInToArcGisPortal, signOutOfArcGisPortal, signedInArcGisPortals } from '../signIn/arcgisSignIn';
import { type StoredCredential, removeStoredCredential, storedCredentials } from './storedCredentials';

const TOKEN_LABELS: Record<TokenSetting, string> = {
  shareToken: 'Share API token',
  cesiumIonToken: 'Cesium ion token',
  mapboxAccessToken: 'Mapbox access token',
  arcgisApiKey: 'ArcGIS API key',
};

/** Re-renders whenever something the view shows may have changed. */
function useChanges(): number {
  const [revision, setRevision] = useState(0);
  useEffect(() => {
    const bump = () => setRevision((n) => n + 1);
    const stops = [subscribeDesktopSettings(bump), subscribeShareSignIn(bump), subscribeStatus(bump), subscribeEarthEngineSession(bump)];
    window.addEventListener('quillmor:postgres-connections-changed', bump);
    return () => {
      for (const stop of stops) stop();
      window.removeEventListener('quillmor:postgres-connections-changed', bump);
    };
  }, []);
  return revision;
}

function shareError(error: unknown): string {
  return error instanceof ShareOAuthError ? error.message : errorMessage(error);
}

function ShareSignIn() {
  const status = shareSignInStatus();
  const issuer = configuredShareIssuer();
  const [problem, setProblem] = useState<{ text: string; code: string } | null>(null);
  const run = (work: () => Promise<unknown>) => {
    setProblem(null);
    work().catch((error: unknown) =>
      setProblem({ text: shareError(error), code: error instanceof ShareOAuthError ? error.code : '' }),
    );
  };
  let state: string;
  if (!issuer) state = shareErrorMessage('not-configured');
  else if (status.pending) state = 'Finish signing in in your browser…';
  else if (status.issuer) state = `Signed in to ${status.issuer}.`;
  else state = `Not signed in to ${issuer}.`;
  return (
    <section class="account-section" aria-label="Quillmor sharing">
      <h3>Quillmor sharing</h3>
      <p class="account-state" data-testid="share-state">
        {state}
      </p>
      {status.desktopSessionOnly && (
        <p class="account-note">This sign-in lasts until Quillmor closes: it could not be saved in your system keychain.</p>
      )}
      {status.startupError && <p class="form-error">{shareErrorMessage(status.startupError)}</p>}
      {problem && (
        <p class="form-error" data-testid="share-error" data-code={problem.code}>
          {problem.text}
        </p>
      )}
      {issuer && (
        <div class="account-actions">
          {status.pending ? (
            <button type="button" class="button" onClick={cancelSignIn}>
              Cancel sign-in
            </button>
          ) : status.issuer ? (
            <button type="button" class="button" onClick={() => run(() => signOut())}>
              Sign out
            </button>
          ) : (
            <button type="button" class="button button-primary" onClick={() => run(() => signIn())}>
              Sign in to Quillmor sharing
            </button>
          )}
        </div>
      )}
    </section>
  );
}

function EarthEngineSignIn() {
  const [clientId, setClientId] = useState(desktopSettings().earthEngineClientId);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [byHand, setByHand] = useState<string | null>(null);
  const session = earthEngineSession();
  const start = () => {
    updateDesktopSettings((current) => ({ ...current, earthEngineClientId: clientId.trim() }));
    setBusy(true);
    setByHand(null);
    setMessage('Opening Google sign-in…');
    const openByHand = (address: string) => {
      setByHand(address);
      setMessage('No web browser could be opened. To sign in, open this address in a web browser on this computer:');
    };
    startEarthEngineSession(chooseClientId(clientId), openByHand).then(
      () => setMessage('Earth Engine sign-in complete.'),
      (error: unknown) => setMessage(errorMessage(error)),
    ).finally(() => {
      setBusy(false);
      setByHand(null);
    });
  };
  const minutes = session ? Math.max(0, Math.round((session.expiresAt - Date.now()) / 60000)) : 0;
  return (
    <section class="account-section" aria-label="Google Earth Engine">
      <h3>Google Earth Engine</h3>
      <p class="account-state" data-testid="earth-engine-state">
        {session ? `Signed in. The access token expires in ${minutes} minutes.` : 'Not signed in.'}
      </p>
      <label class="text-field">
        OAuth client ID (optional)
        <input
          value={clientId}
          placeholder="The client ID built into Quillmor"
          onInput={(event) => setClientId(event.currentTarget.value)}
        />
      </label>
      {message && (
        <p class="account-note" data-testid="earth-engine-message">
          {message}
        </p>
      )}
      {byHand && (
        <p class="account-note">
          <code class="account-address" data-testid="earth-engine-address">
            {byHand}
          </code>
        </p>
      )}
      <div class="account-actions">
        {session && (
          <button type="button" class="button" onClick={endEarthEngineSession}>
            Forget the token
          </button>
        )}
        <button type="button" class="button button-primary" disabled={busy} onClick={start}>
          Sign in with Google
        </button>
      </div>
    </section>
  );
}

const ARCGIS_MESSAGES: Record<string, string> = {
  'invalid-portal': 'Enter the portal as an https address, without a user name or password.',
  'client-id-required': 'Enter the OAuth client ID registered for Quillmor on this portal.',
  'already-pending': 'A sign-in window is already open.',
  'popup-blocked': 'Your browser blocked the sign-in window. Allow popups for this site and try again.',
  'access-denied': 'Sign-in was cancelled.',
  cancelled: 'Sign-in was cancelled.',
  timeout: 'Sign-in took too long. Please try again.',
  'network-error': 'Could not reach the portal.',
};

function ArcGisSignIn() {
  const [portal, setPortal] = useState('');
  const [clientId, setClientId] = useState('');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [, setChanged] = useState(0);
  const portals = signedInArcGisPortals();
  const signInNow = () => {
    setBusy(true);
    setMessage(null);
    signInToArcGisPortal(portal, clientId)
      .then(
        (signedIn) => setMessage(`Signed in to ${signedIn}.`),
        (error: unknown) =>
          setMessage(error instanceof ArcGisOAuthError ? (ARCGIS_MESSAGES[error.code] ?? 'Sign-in failed. Please try again.') : errorMessage(error)),
      )
      .finally(() => setBusy(false));
  };
  return (
    <section class="account-section" aria-label="ArcGIS">
      <h3>ArcGIS</h3>
      {portals.map(({ portal: signedIn, username }) => (
        <div key={signedIn} class="credential-row">
          <span class="credential-name">
            {username ? `${username} on ${signedIn}` : signedIn}
          </span>
          <button type="button" class="button" onClick={() => void signOutOfArcGisPortal(signedIn).then(() => setChanged((n) => n + 1))}>
            Sign out
          </button>
        </div>
      ))}
      <label class="text-field">
        Portal (empty for ArcGIS Online)
        <input value={portal} placeholder="https://www.arcgis.com" onInput={(event) => setPortal(event.currentTarget.value)} />
      </label>
      <label class="text-field">
        OAuth client ID
        <input value={clientId} onInput={(event) => setClientId(event.currentTarget.value)} />
      </label>
      {message && <p class="account-note">{message}</p>}
      <div class="account-actions">
        <button type="button" class="button button-primary" disabled={busy} onClick={signInNow}>
          Sign in to ArcGIS
        </button>
      </div>
    </section>
  );
}

const NO_TOKENS = Object.fromEntries(TOKEN_SETTINGS.map((name) => [name, ''])) as Record<TokenSetting, string>;

/** Entering a token replaces the saved one; saved tokens never come back into the page's fields. */
function ServiceTokens() {
  const [values, setValues] = useState<Record<TokenSetting, string>>(NO_TOKENS);
  const [saved, setSaved] = useState(false);
  const current = desktopSettings();
  const savedHint = savedSecretHint();
  const save = (event: Event) => {
    event.preventDefault();
    const entered = Object.fromEntries(Object.entries(values).filter(([, value]) => value.trim() !== ''));
    updateDesktopSettings((settings) => ({ ...settings, ...entered }));
    setValues(NO_TOKENS);
    setSaved(true);
  };
  return (
    <form class="account-section" aria-label="Service tokens" onSubmit={save}>
      <h3>Service tokens</h3>
      {TOKEN_SETTINGS.map((name) => (
        <label key={name} class="text-field">
          {TOKEN_LABELS[name]}
          <input
            type="password"
            autocomplete="off"
            name={name}
            value={values[name]}
            placeholder={current[name] ? savedHint : ''}
            onInput={(event) => {
              const value = event.currentTarget.value;
              setSaved(false);
              setValues((entered) => ({ ...entered, [name]: value }));
            }}
          />
        </label>
      ))}
      <div class="account-actions">
        {saved && (
          <span class="account-note" data-testid="tokens-saved">
            {savedHint}.
          </span>
        )}
        <button type="submit" class="button button-primary">
          Save tokens
        </button>
      </div>
    </form>
  );
}

function StoredCredentials() {
  const [problem, setProblem] = useState<string | null>(null);
  const [, setRemoved] = useState(0);
  const groups = new Map<string, StoredCredential[]>();
  for (const credential of storedCredentials()) groups.set(credential.service, [...(groups.get(credential.service) ?? []), credential]);
  const remove = (credential: StoredCredential) => {
    setProblem(null);
    removeStoredCredential(credential)
      .catch((error: unknown) => setProblem(shareError(error)))
      .finally(() => setRemoved((n) => n + 1));
  };
  return (
    <section class="account-section" aria-label="Stored credentials">
      <h3>Stored credentials</h3>
      <p class="account-note">
        {location() === 'keychain' ? 'Kept in your system keychain.' : 'Kept in this browser.'} Values are never shown.
      </p>
      {groups.size === 0 && <p class="panel-empty">No credentials are stored.</p>}
      {[...groups].map(([service, credentials]) => (
        <div key={service} class="credential-group">
          <h4>{service}</h4>
          <ul class="credential-list" data-testid="stored-credentials">
            {credentials.map((credential) => (
              <li key={credential.account} class="credential-row" data-account={credential.account}>
                <span class="credential-name">{credential.label}</span>
                <button type="button" class="button" onClick={() => remove(credential)}>
                  Remove
                </button>
              </li>
            ))}
          </ul>
        </div>
      ))}
      {problem && <p class="form-error">{problem}</p>}
    </section>
  );
}

export function AccountsView() {
  useChanges();
  return (
    <div class="source-body accounts-view">
      <ShareSignIn />
      <EarthEngineSignIn />
      <ArcGisSignIn />
      <ServiceTokens />
      <StoredCredentials />
    </div>
  );
}
