// Whether the deployment policy and the plugin blocklist let a plugin load.
import type { PluginsPolicy } from '../policy/deploymentPolicy';
import type { Blocklist } from './blocklist';

export type PluginSource = 'directory' | 'zip' | 'registry' | 'manifest-url' | 'built-in';

export type PolicyDenial =
  | { kind: 'sideload-disabled'; pluginId: string }
  | { kind: 'blocked'; pluginId: string }
  | { kind: 'not-allowed'; pluginId: string }
  | { kind: 'blocklisted'; pluginId: string; reason: string };

export const SIDELOAD_DISABLED = 'Plugin sideloading is disabled by deployment policy.';

export function denialMessage(denial: PolicyDenial): string {
  switch (denial.kind) {
    case 'sideload-disabled':
      return SIDELOAD_DISABLED;
    case 'blocked':
      return `Plugin '${denial.pluginId}' is blocked by deployment policy.`;
    case 'not-allowed':
      return `Plugin '${denial.pluginId}' is not allowed by deployment policy.`;
    case 'blocklisted':
      return `Plugin '${denial.pluginId}' was blocked by the plugin registry: ${denial.reason}`;
  }
}

/** A plugin refused by the deployment policy or the plugin blocklist. */
export class PluginPolicyError extends Error {
  constructor(
    readonly archiveName: string,
    readonly sourceUrl: string,
    readonly denial: PolicyDenial,
  ) {
    super(denialMessage(denial));
    this.name = 'PluginPolicyError';
  }
}

export function checkPluginPolicy(
  pluginId: string,
  source: PluginSource,
  policy: PluginsPolicy | undefined,
  blocklist: Blocklist,
): PolicyDenial | null {
  if (pluginId !== '' && source !== 'built-in') {
    const entry = blocklist.find((e) => e.id === pluginId && !e.bundleSha256);
    if (entry) return { kind: 'blocklisted', pluginId, reason: entry.reason };
  }
  if (!policy) return null;
  if (policy.sideload === false && source !== 'registry' && source !== 'built-in')
    return { kind: 'sideload-disabled', pluginId };
  if (policy.blocked?.includes(pluginId)) return { kind: 'blocked', pluginId };
  if (policy.allowed && !policy.allowed.includes(pluginId) && source !== 'built-in') return { kind: 'not-allowed', pluginId };
  return null;
}

/** The blocklist entry that refuses exactly this bundle by its digest. */
export function digestDenial(pluginId: string, digest: string, blocklist: Blocklist): PolicyDenial | null {
  const entry = blocklist.find((e) => e.id === pluginId && e.bundleSha256 === digest);
  return entry ? { kind: 'blocklisted', pluginId, reason: entry.reason } : null;
}
