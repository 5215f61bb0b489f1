import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { currentNotifications, dismiss } from '../notifications/store';
import { installFakeShell, stubFetch } from '../testing/fakeShell';
import { loadDeploymentPolicy } from './deploymentPolicy';
import { currentAdminProfile, prepareStartup, startRunning } from './startup';

const PLACEHOLDER = '<div class="startup-placeholder"><h1>Loading Quillmor</h1><p>Starting.</p></div>';
const KEYCHAIN_HINT =
  'Quillmor is loading your saved credentials. If your system asked for a password to unlock the keychain, answer that prompt to continue. It may be behind this window.';

let warnings: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  document.title = 'Quillmor';
  document.body.innerHTML = PLACEHOLDER;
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
    const fetchMock = stubFetch({ '/deployment.json': null, '/admin-profile.json': { org: 'Survey' } });

    await prepareStartup();
    await startRunning();

    expect(fetchedPaths(fetchMock)).toEqual(['/deployment.json', '/admin-profile.json']);
    expect(currentAdminProfile()).toEqual({ org: 'Survey' });
    expect(warnings).not.toHaveBeenCalled();
  });

  it('names the window after the configured application', async () => {
    stubFetch({ '/deployment.json': { branding: { appName: 'Harbour Maps' } } });
    await prepareStartup();
    expect(document.title).toBe('Harbour Maps');
  });
});

describe('deployment policy in the shell', () => {
  it.each([
    ['answers null', () => null],
    ['fails', () => Promise.reject('read_deployment_policy is not available in this build yet.')],
  ])('falls back to /deployment.json when the shell %s', async (_, answer) => {
    installFakeShell({ read_deployment_policy: answer });
    const fetchMock = stubFetch({ '/deployment.json': { branding: { appName: 'Served' } } });

    await expect(loadDeploymentPolicy()).resolves.toEqual({
      policy: { branding: { appName: 'Served' } },
      machineWide: false,
    });
    expect(fetchedPaths(fetchMock)).toEqual(['/deployment.json']);
  });

  it.each([
    ['a policy granting file access asks whether it is machine-wide', { plugins: { fileAccess: ['/data'] } }, true],
    ['any other policy does not ask', { branding: { appName: 'X' } }, false],
  ])('%s', async (_, policy, asks) => {
    const shell = installFakeShell({
      read_deployment_policy: () => JSON.stringify(policy),
      is_machine_deployment_policy: () => true,
    });
    const fetchMock = stubFetch({});

    await expect(loadDeploymentPolicy()).resolves.toEqual({ policy, machineWide: asks });
    const commands = shell.internals.invoke.mock.calls.map(([cmd]) => cmd);
    expect(commands.includes('is_machine_deployment_policy')).toBe(asks);
    expect(fetchMock).not.toHaveBeenCalled();
  });
});

describe('start-up in the shell', () => {
  it('goes on when the native commands are not there yet, logging each failure', async () => {
    installFakeShell();
    stubFetch({ '/deployment.json': null, '/admin-profile.json': null });

    await prepareStartup();
    await startRunning();

    expect(messages()).toEqual(['Could not open the project file passed to Quillmor.']);
    expect(warnings.mock.calls.length).toBeGreaterThan(0);
    for (const [text] of warnings.mock.calls) expect(text).toMatch(/^\[Quillmor\] /);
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

    expect(shell.internals.invoke).toHaveBeenCalledWith('secure_store_get_many', { accounts: [] }, undefined);
  });
});
