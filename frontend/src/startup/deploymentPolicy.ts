import { logFailure } from '../log';
import { invoke } from '../native/bridge';
import { readConfig } from './configSource';

export interface DeploymentPolicy {
  branding?: { appName?: unknown };
  plugins?: { fileAccess?: unknown };
}

export interface LoadedPolicy {
  policy: DeploymentPolicy | null;
  /** Whether the shell reports the policy as installed for the whole machine. */
  machineWide: boolean;
}

async function isMachinePolicy(): Promise<boolean> {
  try {
    return (await invoke('is_machine_deployment_policy')) === true;
  } catch (error) {
    logFailure('is_machine_deployment_policy failed', error);
    return false;
  }
}

export async function loadDeploymentPolicy(): Promise<LoadedPolicy> {
  const { value, fromDesktop } = await readConfig('read_deployment_policy', '/deployment.json');
  const policy = value as DeploymentPolicy | null;
  // Only a machine-wide policy may grant plugins file access, so ask the shell
  // where the policy came from whenever it does.
  const grantsFileAccess = policy?.plugins?.fileAccess !== undefined;
  const machineWide = fromDesktop && grantsFileAccess ? await isMachinePolicy() : false;
  return { policy, machineWide };
}

export function applyBranding(policy: DeploymentPolicy | null): void {
  const name = policy?.branding?.appName;
  if (typeof name === 'string' && name.trim() !== '') document.title = name;
}
