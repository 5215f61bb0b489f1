import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { currentNotifications, dismiss } from '../notifications/store';
import { installFakeShell, stubFetch } from '../testing/fakeShell';
import { currentPolicy, loadDeploymentPolicy } from '../policy/deploymentPolicy';
import { resetInterfaceProfileCheck } from '../policy/interfaceProfile';
import { resetOsEnvironment } from './osEnvironment';
import { currentInterfaceProfile, nativeFetchesInstalled, prepareStartup, startRunning } from './startup';

const PLACEHOLDER = '<div class="startup-placeholder"><h1>Loading Quillmor</h1><p>Starting.</p></div>';
const KEYCHAIN_HINT =
  'Quillmor is loading your saved credentials. If your system asked for a password to unlock the keychain, answer that prompt to continue. It may be behind this window.';

let warnings: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  document.title = 'Quillmor';
  document.body.innerHTML = PLACEHOLDER;
  localStorage.clear();
  resetInterfaceProfileCheck();
  resetOsEnvironment();
  warnings = vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  for (const n of currentNotifications()) dismiss(n.id);
  vi.useRealTimers();
});

const messages = () => currentNotifications().map((n) => n.message);
const fetchedPaths = (fetchMock: ReturnType<typeof stubFetch>) => fetchMock.mock.calls.map(([path]) => path);

describe('start-up as a web site', () => {
  it('reads the deployment policy and the admin profile from the files beside the page', async () => {
    const fetchMock = stubFetch({ '/deployment.json': null, '/admin-profile.json': { level: 'beginner', lock: true } });

    await prepareStartup();
    await startRunning();

    expect(fetchedPaths(fetchMock)).toEqual(['/deployment.json', '/admin-profile.json']);
    expect(currentInterfaceProfile()).toMatchObject({ level: 'beginner', locked: true, onboarded: true });
    expect(warnings).not.toHaveBeenCalled();
  });

  it('names the window after the configured application', async () => {
    stubFetch({ '/deployment.json': { version: 1, branding: { appName: '  Harbour \n  Maps ' } } });
    await prepareStartup();
    expect(document.title).toBe('Harbour Maps');
  });
});

describe('deployment policy in the shell', () => {
  it('reads /deployment.json only when the shell has no policy', async () => {
    installFakeShell({ read_deployment_policy: () => null });
    const fetchMock = stubFetch({ '/deployment.json': { version: 1, branding: { appName: 'Served' } } });
    await expect(loadDeploymentPolicy()).resolves.toEqual({ version: 1, branding: { appName: 'Served' } });
    expect(fetchedPaths(fetchMock)).toEqual(['/deployment.json']);
  });

  it('falls back to /deployment.json when the command fails, with a warning', async () => {
    installFakeShell({ read_deployment_policy: () => Promise.reject('no policy') });
    stubFetch({ '/deployment.json': { version: 1 } });
    await expect(loadDeploymentPolicy()).resolves.toEqual({ version: 1 });
    expect(warnings).toHaveBeenCalledWith('[deployment-policy] read_deployment_policy failed:', 'no policy');
  });

  it('does not fall back when the native text is not JSON', async () => {
    installFakeShell({ read_deployment_policy: () => '{' });
    const fetchMock = stubFetch({ '/deployment.json': { version: 1 } });
    await expect(loadDeploymentPolicy()).resolves.toBeNull();
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it.each([
    ['the machine-wide policy keeps plugins.fileAccess', true, { p: ['/data/a.csv'] }],
    ['a per-user policy loses plugins.fileAccess', false, undefined],
  ])('%s', async (_, machineWide, kept) => {
    const policy = { version: 1, plugins: { sideload: true, fileAccess: { p: ['/data/a.csv'] } } };
    const shell = installFakeShell({
      read_deployment_policy: () => JSON.stringify(policy),
      is_machine_deployment_policy: () => machineWide,
    });
    stubFetch({});
    await loadDeploymentPolicy();
    expect(currentPolicy()?.plugins?.fileAccess).toEqual(kept);
    expect(currentPolicy()?.plugins?.sideload).toBe(true);
    expect(shell.internals.invoke.mock.calls.map(([cmd]) => cmd)).toContain('is_machine_deployment_policy');
  });
});

describe('start-up in the shell', () => {
  it('goes on when the native commands are not there yet, logging each failure', async () => {
    installFakeShell();
    stubFetch({ '/deployment.json': null, '/admin-profile.json': null });

    await prepareStartup();
    await startRunning();
    // The native fetches are installed without waiting; the test waits, so
    // that nothing of it runs after its page is gone.
    await nativeFetchesInstalled();

    expect(messages()).toEqual(['Could not open the project file passed to Quillmor.']);
    expect(warnings.mock.calls.length).toBeGreaterThan(0);
    for (const [text] of warnings.mock.calls) expect(text).toMatch(/^\[(Quillmor|quillmor|deployment-policy)\] /);
  });

  it.each([
    ['a slow keychain shows why start-up waits', false, 'Waiting for your system keychain…', KEYCHAIN_HINT],
    ['a quick keychain leaves the placeholder alone', true, 'Loading Quillmor', 'Starting.'],
  ])('%s', async (_, answersAtOnce, heading, text) => {
    vi.useFakeTimers();
    let unlock: (value: unknown) => void = () => {};
    const shell = installFakeShell({
      take_pending_project_paths: () => [],
      secure_store_get_many: () => (answersAtOnce ? {} : new Promise((resolve) => (unlock = resolve))),
    });
    stubFetch({ '/deployment.json': null });

    const started = prepareStartup();
    await vi.advanceTimersByTimeAsync(2000);
    expect(document.querySelector('h1')?.textContent).toBe(heading);
    expect(document.querySelector('p')?.textContent).toBe(text);
    unlock({});
    await started;

    // The read always names the four token settings and the default share server's sign-in.
    expect(shell.internals.invoke).toHaveBeenCalledWith(
      'secure_store_get_many',
      {
        accounts: [
          'settings.shareToken',
          'settings.cesiumIonToken',
          'settings.mapboxAccessToken',
          'settings.arcgisApiKey',
          'share.oauth.refreshToken.https://share.quillmor.app',
        ],
      },
      undefined,
    );
  });
});
