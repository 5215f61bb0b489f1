import { logFailure } from '../log';
import { isNativeShell } from '../native/bridge';
import { setDesktopSetup } from '../signIn/desktopSetup';
import { offerCredentialsToPlugins } from '../plugins/pluginHostMembers';
import { currentPolicy, loadDeploymentPolicy } from '../policy/deploymentPolicy';
import { checkInterfaceProfile, setCurrentInterfaceProfile } from '../policy/interfaceProfile';
import { readOsEnvironment, updateRuntimeEnvironment } from './osEnvironment';
import { pageWasRecovered } from './recovery';

export { currentInterfaceProfile } from '../policy/interfaceProfile';

async function runStep(name: string, work: () => Promise<unknown>): Promise<void> {
  try {
    await work();
  } catch (error) {
    logFailure(`${name} failed`, error);
  }
}

const desktop = () => import('./desktop');

/**
 * Work the first render waits for. Steps run side by side, except that the
 * saved credentials are read once the policy is in (it may name the share
 * server whose sign-in they hold); none of them can fail start-up.
 */
export async function prepareStartup(): Promise<void> {
  const startedAt = performance.now();
  const shell = isNativeShell();
  // Told first, and the mark taken out of the address before anything reads it.
  if (shell) pageWasRecovered();
  offerCredentialsToPlugins();
  const policy = runStep('Loading the deployment policy', loadDeploymentPolicy);
  // Sign-ins wait for the links, the share transport and the policy.
  const links = shell ? import('../deepLinks/deepLinks').then(({ setUpDeepLinks }) => setUpDeepLinks()) : null;
  if (links) {
    const setup = Promise.all([policy, links]).then(() => undefined);
    setDesktopSetup(setup);
    setup.catch(async () => (await import('../signIn/shareSignIn')).markShareSetupFailed());
  }
  await Promise.all([
    // The saved credentials name the share server's account, which the policy may set.
    policy.then(() =>
      shell
        ? runStep('Loading saved credentials', async () => (await desktop()).loadSavedCredentials(startedAt))
        : runStep('Loading saved settings', async () => (await import('./startupRead')).loadSavedCredentials()),
    ),
    shell && runStep('Taking the launch project', async () => (await import('../project/nativeProjects')).takeLaunchProjects()),
    links?.catch(() => undefined),
  ]);
}

let nativeInstalls: Promise<unknown> = Promise.resolve();

/** Settles once the native fetches that start-up installs without waiting are in place (or failed). */
export function nativeFetchesInstalled(): Promise<unknown> {
  return nativeInstalls;
}

/** Work that starts once the interface is on screen. */
export async function startRunning(): Promise<void> {
  if (isNativeShell()) {
    nativeInstalls = Promise.all([
      // ArcGIS REST requests go through the native proxy from here on.
      import('../native/arcgisFetch').then(
        ({ installNativeArcGISFetch }) => installNativeArcGISFetch(),
        (error: unknown) => logFailure('Failed to install native ArcGIS fetch', error),
      ),
      // WMS identify requests too, free of the services' cross-origin rules.
      import('../ogc/wmsIdentify').then(
        ({ installNativeWmsIdentifyFetch }) => installNativeWmsIdentifyFetch(),
        (error: unknown) => logFailure('Failed to install native WMS identify fetch', error),
      ),
    ]);
  }
  await Promise.all([
    runStep('Loading the admin profile', async () => {
      setCurrentInterfaceProfile(await checkInterfaceProfile(currentPolicy()));
    }),
    runStep('Reading the OS environment', async () => {
      await readOsEnvironment();
      updateRuntimeEnvironment({});
    }),
  ]);
}
