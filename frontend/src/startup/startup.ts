import { logFailure } from '../log';
import { isNativeShell } from '../native/bridge';
import { readConfig } from './configSource';
import { applyBranding, loadDeploymentPolicy } from './deploymentPolicy';

let adminProfile: unknown = null;

/** The administrator's profile, once read after the first render. */
export function currentAdminProfile(): unknown {
  return adminProfile;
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
    runStep('Loading the deployment policy', async () => applyBranding((await loadDeploymentPolicy()).policy)),
    shell && runStep('Taking the launch project', async () => (await import('../project/nativeProjects')).takeLaunchProjects()),
    shell && runStep('Loading saved credentials', async () => (await desktop()).loadSavedCredentials()),
  ]);
}

/** Work that starts once the interface is on screen. */
export async function startRunning(): Promise<void> {
  await runStep('Loading the admin profile', async () => {
    adminProfile = (await readConfig('read_admin_profile', '/admin-profile.json')).value;
  });
}
