import { logFailure } from '../log';
import { isNativeShell } from '../native/bridge';
import { currentPolicy, loadDeploymentPolicy } from './deploymentPolicy';
import { checkInterfaceProfile, type InterfaceProfile } from './interfaceProfile';
import { readOsEnvironment, updateRuntimeEnvironment } from './osEnvironment';

let interfaceProfile: Partial<InterfaceProfile> = {};

/** The user's interface-profile setting once the administrator's profile is applied. */
export function currentInterfaceProfile(): Partial<InterfaceProfile> {
  return interfaceProfile;
}

async function runStep(name: string, work: () => Promise<unknown>): Promise<void> {
  try {
    await work();
  } catch (error) {
    logFailure(`${name} failed`, error);
  }
}

const desktop = () => import('./desktop');

/** Work the first render waits for. Steps run side by side; none of them can fail start-up. */
export async function prepareStartup(): Promise<void> {
  const shell = isNativeShell();
  await Promise.all([
    runStep('Loading the deployment policy', loadDeploymentPolicy),
    shell && runStep('Taking the launch project', async () => (await import('../project/nativeProjects')).takeLaunchProjects()),
    shell && runStep('Loading saved credentials', async () => (await desktop()).loadSavedCredentials()),
  ]);
}

/** Work that starts once the interface is on screen. */
export async function startRunning(): Promise<void> {
  if (isNativeShell()) {
    // ArcGIS REST requests go through the native proxy from here on.
    import('../native/arcgisFetch').then(
      ({ installNativeArcGISFetch }) => installNativeArcGISFetch(),
      (error: unknown) => logFailure('Failed to install native ArcGIS fetch', error),
    );
  }
  await Promise.all([
    runStep('Loading the admin profile', async () => {
      interfaceProfile = await checkInterfaceProfile(currentPolicy());
    }),
    runStep('Reading the OS environment', async () => {
      await readOsEnvironment();
      updateRuntimeEnvironment({});
    }),
  ]);
}
