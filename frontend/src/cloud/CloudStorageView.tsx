import { useEffect, useState } from 'preact/hooks';
import { savedSecretHint } from '../credentials/store';
import { errorMessage } from '../log';
import { isNativeShell } from '../native/bridge';
import { listAwsProfiles, PROFILE_KIND_LABELS, ssoSignIn, type AwsProfileSummary } from './awsProfiles';
import {
  DESKTOP_ONLY_MESSAGE,
  isDesktopOnly,
  loadConnections,
  MAX_S3_CONNECTIONS,
  newConnection,
  onConnectionsChange,
  parseBuckets,
  S3_SOURCES,
  saveConnections,
  type S3Connection,
  type S3Source,
} from './s3Connections';
import { testConnection } from './s3Credentials';
import './cloud.css';

const SOURCE_LABELS: Record<S3Source, string> = {
  keys: 'Access keys',
  profile: 'AWS profile',
  environment: 'Environment variables',
  instance: 'Instance or container role',
  anonymous: 'Anonymous (public buckets)',
};

interface Status {
  text: string;
  error: boolean;
}

/**
 * A secret of a connection: what is entered replaces the saved value, and a
 * saved value never comes back into the page's field.
 */
function SecretField({ label, saved, onEnter }: { label: string; saved: boolean; onEnter(value: string): void }) {
  const [typed, setTyped] = useState('');
  return (
    <label class="text-field">
      <span>{label}</span>
      <input
        type="password"
        autocomplete="off"
        value={typed}
        placeholder={saved ? savedSecretHint() : ''}
        onInput={(e) => setTyped(e.currentTarget.value)}
        onChange={(e) => {
          const value = e.currentTarget.value;
          setTyped('');
          if (value.trim() !== '') onEnter(value);
        }}
      />
    </label>
  );
}

/** Settings → Cloud storage: the S3 connections, their test and the SSO sign-in. */
export function CloudStorageView() {
  const [connections, setConnections] = useState<S3Connection[]>(loadConnections);
  const [selectedId, setSelectedId] = useState<string | null>(connections[0]?.id ?? null);
  const [profiles, setProfiles] = useState<AwsProfileSummary[]>([]);
  const [profileProblem, setProfileProblem] = useState<string | null>(null);
  const [status, setStatus] = useState<Record<string, Status>>({});
  const [ssoCode, setSsoCode] = useState<{ code: string; openAgain: () => void } | null>(null);
  const [busy, setBusy] = useState(false);
  const native = isNativeShell();
  const selected = connections.find((c) => c.id === selectedId) ?? null;

  const reloadProfiles = () => {
    if (!native) return;
    listAwsProfiles().then(
      (list) => {
        setProfiles(list);
        setProfileProblem(null);
      },
      (error: unknown) => setProfileProblem(errorMessage(error)),
    );
  };
  useEffect(() => {
    reloadProfiles();
    return onConnectionsChange(setConnections);
  }, []);

  const commit = (list: S3Connection[]) => setConnections(saveConnections(list));
  const edit = (change: Partial<S3Connection>) => {
    if (!selected) return;
    commit(connections.map((c) => (c.id === selected.id ? { ...c, ...change } : c)));
  };
  const add = () => {
    const created = newConnection(connections, profiles.length > 0);
    commit([...connections, created]);
    setSelectedId(created.id);
  };
  const remove = () => {
    if (!selected) return;
    const rest = connections.filter((c) => c.id !== selected.id);
    commit(rest);
    setSelectedId(rest[0]?.id ?? null);
  };
  const report = (id: string, text: string, error = false) => setStatus((all) => ({ ...all, [id]: { text, error } }));

  const test = async (connection: S3Connection) => {
    setBusy(true);
    report(connection.id, 'Testing…');
    try {
      report(connection.id, await testConnection(connection));
    } catch (error) {
      report(connection.id, errorMessage(error), true);
    } finally {
      setBusy(false);
    }
  };

  const signIn = async (connection: S3Connection) => {
    setBusy(true);
    try {
      await ssoSignIn(connection.profile, { onCode: (code, openAgain) => setSsoCode({ code, openAgain }) });
      setSsoCode(null);
      setBusy(false);
      await test(connection);
    } catch (error) {
      setSsoCode(null);
      report(connection.id, errorMessage(error), true);
    } finally {
      setBusy(false);
    }
  };

  const profileName = selected?.profile || 'default';
  const listed = profiles.find((p) => p.name === profileName);
  const statusOf = selected ? status[selected.id] : undefined;

  return (
    <div class="cloud-storage">
      <div class="cloud-columns">
        <nav class="cloud-list" aria-label="S3 connections">
          <ul>
            {connections.map((c) => (
              <li key={c.id}>
                <button type="button" class="tab" aria-selected={c.id === selectedId} onClick={() => setSelectedId(c.id)}>
                  {c.name}
                </button>
              </li>
            ))}
          </ul>
          <button type="button" class="button" onClick={add} disabled={connections.length >= MAX_S3_CONNECTIONS}>
            Add S3 connection
          </button>
        </nav>
        {selected ? (
          <form class="source-body cloud-form" aria-label="S3 connection" onSubmit={(e) => e.preventDefault()}>
            <label class="text-field">
              <span>Name</span>
              <input type="text" value={selected.name} onChange={(e) => edit({ name: e.currentTarget.value })} />
            </label>
            <label class="text-field">
              <span>Credentials</span>
              <select value={selected.source} onChange={(e) => edit({ source: e.currentTarget.value as S3Source })}>
                {S3_SOURCES.map((s) => (
                  <option key={s} value={s} disabled={!native && ['profile', 'environment', 'instance'].includes(s)}>
                    {SOURCE_LABELS[s]}
                  </option>
                ))}
              </select>
            </label>
            {!native && isDesktopOnly(selected) && <p class="form-problem">{DESKTOP_ONLY_MESSAGE}</p>}
            {selected.source === 'profile' && (
              <>
                <label class="text-field">
                  <span>Profile</span>
                  <input
                    type="text"
                    list="aws-profile-names"
                    placeholder="default"
                    value={selected.profile}
                    onChange={(e) => edit({ profile: e.currentTarget.value })}
                  />
                  <datalist id="aws-profile-names">
                    {profiles.map((p) => (
                      <option key={p.name} value={p.name}>{`${p.name} (${PROFILE_KIND_LABELS[p.kind]})`}</option>
                    ))}
                  </datalist>
                </label>
                {listed && <p class="cloud-hint">{`Found in your AWS config (${PROFILE_KIND_LABELS[listed.kind]}).`}</p>}
                {profileProblem && <p class="form-problem">{profileProblem}</p>}
                <div class="cloud-actions">
                  {native && (
                    <button type="button" class="button" onClick={reloadProfiles}>
                      Reload profiles from ~/.aws
                    </button>
                  )}
                  {native && listed?.kind === 'sso' && (
                    <button type="button" class="button" disabled={busy} onClick={() => void signIn(selected)}>
                      Sign in with SSO
                    </button>
                  )}
                </div>
                {ssoCode && (
                  <p class="cloud-sso-code" role="status">
                    {`Confirm code ${ssoCode.code} in your browser to finish signing in.`}{' '}
                    <a
                      href="#"
                      onClick={(e) => {
                        e.preventDefault();
                        ssoCode.openAgain();
                      }}
                    >
                      Open the sign-in page again
                    </a>
                  </p>
                )}
              </>
            )}
            {selected.source === 'keys' && (
              <>
                <label class="text-field">
                  <span>Access key ID</span>
                  <input type="text" autocomplete="off" value={selected.accessKeyId} onChange={(e) => edit({ accessKeyId: e.currentTarget.value })} />
                </label>
                <SecretField
                  key={`${selected.id}.secretAccessKey`}
                  label="Secret access key"
                  saved={selected.secretAccessKey !== ''}
                  onEnter={(secretAccessKey) => edit({ secretAccessKey })}
                />
                <SecretField
                  key={`${selected.id}.sessionToken`}
                  label="Session token (optional)"
                  saved={selected.sessionToken !== ''}
                  onEnter={(sessionToken) => edit({ sessionToken })}
                />
              </>
            )}
            {selected.source !== 'anonymous' && (
              <>
                <label class="text-field">
                  <span>Role ARN to assume (optional)</span>
                  <input type="text" value={selected.roleArn} onChange={(e) => edit({ roleArn: e.currentTarget.value })} />
                </label>
                {selected.roleArn && (
                  <label class="text-field">
                    <span>External ID (optional)</span>
                    <input type="text" value={selected.externalId} onChange={(e) => edit({ externalId: e.currentTarget.value })} />
                  </label>
                )}
              </>
            )}
            <label class="text-field">
              <span>Buckets (names or patterns with *, separated by blanks or commas)</span>
              <input type="text" value={selected.buckets.join(', ')} onChange={(e) => edit({ buckets: parseBuckets(e.currentTarget.value) })} />
            </label>
            <label class="text-field">
              <span>Region (optional)</span>
              <input type="text" placeholder="found from the bucket" value={selected.region} onChange={(e) => edit({ region: e.currentTarget.value })} />
            </label>
            <label class="text-field">
              <span>Endpoint (optional, for S3-compatible storage)</span>
              <input type="text" value={selected.endpoint} onChange={(e) => edit({ endpoint: e.currentTarget.value })} />
            </label>
            <label class="check-field">
              <input type="checkbox" checked={selected.pathStyle} onChange={(e) => edit({ pathStyle: e.currentTarget.checked })} /> Path-style addresses
            </label>
            <div class="cloud-actions">
              <button type="button" class="button button-primary" disabled={busy} onClick={() => void test(selected)}>
                Test connection
              </button>
              <button type="button" class="button" onClick={remove}>
                Remove connection
              </button>
            </div>
            {statusOf && (
              <p class={statusOf.error ? 'form-problem' : 'cloud-status'} role={statusOf.error ? 'alert' : 'status'} data-testid="s3-status">
                {statusOf.text}
              </p>
            )}
          </form>
        ) : (
          <p class="source-body">No S3 connections yet. Add one to open data from S3 buckets.</p>
        )}
      </div>
    </div>
  );
}
