// External plugins: the plugins of the "plugins" folder, of the folders the
// user added and of installed ".zip" archives. A sync asks the shell for the
// bundles, checks each against the deployment policy and the blocklist,
// imports its entry module and registers it. Each plugin is isolated: a
// bundle, module or activation that fails becomes an issue next to its source
// and never stops the other plugins or the page.
import { errorMessage, logFailure } from '../log';
import { invoke, isNativeShell } from '../native/bridge';
import { pickPaths } from '../native/openDialog';
import { currentPolicy, isCapabilityAllowed, type PluginsPolicy } from '../policy/deploymentPolicy';
import { loadBlocklist, type Blocklist } from './blocklist';
import { bundleDigest, checkExport, type PluginManifest, type QuillmorPlugin } from './bundle';
import { resetCredentialStoreForTests, seal } from '../credentials/store';
import { desktopSettings, updateDesktopSettings } from './desktopSettings';
import { createPluginHost } from './hostObject';
import { checkPluginPolicy, denialMessage, digestDenial, PluginPolicyError, SIDELOAD_DISABLED, type PolicyDenial } from './policyCheck';

export interface ExternalPluginBundle {
  archiveName: string;
  manifest: PluginManifest;
  entrySource: string;
  styleSource: string | null;
}

export interface ExternalPluginScan {
  pluginsDirectories: string[];
  bundles: ExternalPluginBundle[];
  errors: { archiveName: string; message: string }[];
}

export interface PluginIssue {
  archiveName: string;
  message: string;
  denial?: PolicyDenial;
}

export type PluginState = 'active' | 'inactive' | 'failed';

export interface LoadedPlugin {
  id: string;
  name: string;
  version: string;
  description: string | null;
  archiveName: string;
  source: 'folder' | 'archive';
  state: PluginState;
  error: string | null;
}

interface Registered extends LoadedPlugin {
  plugin: QuillmorPlugin;
}

export const STYLE_ID_PREFIX = 'quillmor-external-plugin-style:';

const plugins = new Map<string, Registered>();
let issues: PluginIssue[] = [];
let directories: string[] = [];
let lastFingerprint: string | null = null;
let running: Promise<void> | null = null;
let runningFingerprint: string | null = null;
let externalPluginsLoaded = false;

type Listener = () => void;
const listeners = new Set<Listener>();
const changed = () => listeners.forEach((listener) => listener());

export function onPluginsChange(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function loadedPlugins(): LoadedPlugin[] {
  return [...plugins.values()].map(({ plugin: _plugin, ...shown }) => shown);
}
export const pluginIssues = (): readonly PluginIssue[] => issues;
export const pluginDirectories = (): readonly string[] => directories;
export const externalPluginsReady = (): boolean => externalPluginsLoaded;

const pluginsPolicy = (): PluginsPolicy | undefined => currentPolicy()?.plugins;
export const sideloadAllowed = (): boolean => pluginsPolicy()?.sideload !== false;
const sourceOf = (archiveName: string): LoadedPlugin['source'] => (/\.zip$/i.test(archiveName) ? 'archive' : 'folder');

function removeStyle(id: string): void {
  document.getElementById(`${STYLE_ID_PREFIX}${id}`)?.remove();
}

function addStyle(id: string, css: string): void {
  removeStyle(id);
  const style = document.createElement('style');
  style.id = `${STYLE_ID_PREFIX}${id}`;
  style.textContent = css;
  document.head.append(style);
}

async function runIsolated(plugin: Registered, step: 'activate' | 'deactivate'): Promise<void> {
  try {
    if (step === 'activate') await plugin.plugin.activate(createPluginHost(plugin.id, plugin.name));
    else await plugin.plugin.deactivate();
    plugin.state = step === 'activate' ? 'active' : 'inactive';
    plugin.error = null;
  } catch (error) {
    plugin.state = 'failed';
    plugin.error = errorMessage(error) || `Could not ${step} the plugin.`;
    logFailure(`Plugin '${plugin.id}' failed to ${step}`, error);
  }
}

export async function setPluginActive(id: string, active: boolean): Promise<void> {
  const plugin = plugins.get(id);
  if (!plugin) return;
  updateDesktopSettings({ pluginActive: { ...desktopSettings().pluginActive, [id]: active } });
  if (active !== (plugin.state === 'active')) await runIsolated(plugin, active ? 'activate' : 'deactivate');
  changed();
}

async function unload(id: string): Promise<void> {
  const plugin = plugins.get(id);
  if (!plugin) return;
  if (plugin.state === 'active') await runIsolated(plugin, 'deactivate');
  plugins.delete(id);
  removeStyle(id);
}

async function importEntry(source: string): Promise<Record<string, unknown>> {
  const url = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
  try {
    return (await import(/* @vite-ignore */ url)) as Record<string, unknown>;
  } finally {
    URL.revokeObjectURL(url);
  }
}

let importModule = importEntry;

/** Tests only: how entry texts become modules (the web view imports object URLs). */
export function useModuleImporter(importer: (source: string) => Promise<Record<string, unknown>>): void {
  importModule = importer;
}

/** Saved credentials are read once per page; the store is sealed before any plugin code runs. */
const sealCredentialStore = seal;

async function register(bundle: ExternalPluginBundle, blocklist: Blocklist): Promise<void> {
  const { manifest, archiveName } = bundle;
  const denial = checkPluginPolicy(manifest.id, 'directory', pluginsPolicy(), blocklist);
  if (denial) throw new PluginPolicyError(archiveName, '', denial);
  const byDigest = digestDenial(manifest.id, await bundleDigest(bundle.entrySource, bundle.styleSource), blocklist);
  if (byDigest) throw new PluginPolicyError(archiveName, '', byDigest);
  const existing = plugins.get(manifest.id);
  if (existing && existing.archiveName === archiveName) return; // already in from this archive
  if (existing)
    throw new Error(
      `Plugin id '${manifest.id}' is already loaded from '${existing.archiveName}'. Restart Quillmor to load this copy.`,
    );
  await sealCredentialStore();
  const plugin = checkExport(await importModule(bundle.entrySource), manifest);
  const registered: Registered = {
    id: manifest.id,
    name: manifest.name,
    version: manifest.version,
    description: manifest.description ?? null,
    archiveName,
    source: sourceOf(archiveName),
    state: 'inactive',
    error: null,
    plugin,
  };
  plugins.set(manifest.id, registered);
  if (bundle.styleSource !== null) addStyle(manifest.id, bundle.styleSource);
  const chosen = desktopSettings().pluginActive[manifest.id];
  if (chosen ?? pluginsPolicy()?.defaultActive?.includes(manifest.id) ?? false) await runIsolated(registered, 'activate');
}

function issueOf(archiveName: string, error: unknown): PluginIssue {
  if (error instanceof PluginPolicyError) return { archiveName, message: error.message, denial: error.denial };
  return { archiveName, message: errorMessage(error) || 'Could not load external plugin.' };
}

async function load(sent: string[], configured: string[], blocklist: Blocklist): Promise<void> {
  const found: PluginIssue[] = [];
  if (!sideloadAllowed())
    for (const folder of configured) found.push({ archiveName: folder, message: SIDELOAD_DISABLED });
  const scan: ExternalPluginScan = isNativeShell()
    ? await invoke<ExternalPluginScan>('load_external_plugin_bundles', { additionalPluginDirectories: sent })
    : { pluginsDirectories: [], bundles: [], errors: [] };
  directories = scan.pluginsDirectories;
  found.push(...scan.errors);
  const loadedIds: string[] = [];
  for (const bundle of scan.bundles) {
    try {
      await register(bundle, blocklist);
      loadedIds.push(bundle.manifest.id);
    } catch (error) {
      found.push(issueOf(bundle.archiveName, error));
    }
  }
  issues = found;
  if (loadedIds.length > 0)
    console.info(`Loaded external Quillmor plugins from ${directories.join(', ')}: ${loadedIds.join(', ')}`);
  for (const issue of found) console.warn(`Skipped external plugin archive '${issue.archiveName}': ${issue.message}`);
}

/** Loads what changed since the last sync; forced after an install. */
export function syncExternalPlugins(force = false): Promise<void> {
  const run = async () => {
    const blocklist = await loadBlocklist(pluginsPolicy()?.registryUrl);
    const configured = desktopSettings().additionalPluginDirectories;
    const sent = sideloadAllowed() ? configured : [];
    const fingerprint = JSON.stringify({
      additionalPluginDirectories: sent,
      configuredPluginDirectories: configured,
      pluginManifestUrls: [],
      eligibleManifestUrls: [],
      policy: pluginsPolicy() ?? null,
    });
    if (!force && fingerprint === runningFingerprint && running) return running;
    if (!force && fingerprint === lastFingerprint && !running) return;
    const previous = running ?? Promise.resolve();
    const next = previous
      .catch(() => undefined)
      .then(() => load(sent, configured, blocklist))
      .then(
        () => {
          lastFingerprint = fingerprint;
        },
        (error: unknown) => {
          console.warn('Could not load external Quillmor plugins.', errorMessage(error));
        },
      )
      .finally(() => {
        if (running === next) {
          running = null;
          runningFingerprint = null;
        }
        externalPluginsLoaded = true;
        changed();
      });
    running = next;
    runningFingerprint = fingerprint;
    return next;
  };
  return run();
}

/** "Install from file": picks a ".zip" archive, checks it and installs it; answers the message to show. */
export async function installFromFile(): Promise<{ ok: boolean; message: string; denial?: PolicyDenial } | null> {
  if (!isNativeShell()) throw new Error('Installing plugin archives requires the desktop app.');
  const [path] = await pickPaths([{ name: 'Quillmor plugin', extensions: ['zip'] }], false);
  if (!path) return null;
  try {
    const blocklist = await loadBlocklist(pluginsPolicy()?.registryUrl);
    if (!sideloadAllowed()) throw new PluginPolicyError(path, '', { kind: 'sideload-disabled', pluginId: '' });
    const policy = pluginsPolicy();
    if (policy?.allowed || (policy?.blocked?.length ?? 0) > 0 || blocklist.length > 0) {
      const { readArchivePlugin } = await import('./archiveCheck');
      const bundle = await readArchivePlugin(path);
      const denial =
        checkPluginPolicy(bundle.id, 'zip', policy, blocklist) ?? digestDenial(bundle.id, bundle.digest, blocklist);
      if (denial) throw new PluginPolicyError(path, '', denial);
    }
    const id = await invoke<string>('install_external_plugin_archive', { sourcePath: path });
    await unload(id);
    await syncExternalPlugins(true);
    // Installed is not loaded: a plugin that then failed to load says why.
    const failed = issues.find((issue) => issue.archiveName.split(/[\\/]/).pop() === `${id}.zip`);
    if (failed)
      return {
        ok: false,
        message: `Installed plugin "${id}", but it could not be loaded: ${failed.message || 'no reason was given.'}`,
        ...(failed.denial ? { denial: failed.denial } : {}),
      };
    return { ok: true, message: `Installed plugin "${id}".` };
  } catch (error) {
    const denial = error instanceof PluginPolicyError ? error.denial : undefined;
    return { ok: false, message: errorMessage(error) || 'Could not install the plugin.', ...(denial ? { denial } : {}) };
  }
}

/** "Add plugin folder…": appends the picked folder to the further plugin folders and syncs. */
export async function addPluginFolder(): Promise<void> {
  const picked = await invoke<string | string[] | null>('plugin:dialog|open', { options: { directory: true, multiple: false } });
  const folder = Array.isArray(picked) ? picked[0] : picked;
  if (!folder) return;
  const current = desktopSettings().additionalPluginDirectories;
  if (!current.includes(folder)) updateDesktopSettings({ additionalPluginDirectories: [...current, folder] });
  await syncExternalPlugins();
}

export const canInstallPlugins = (): boolean => isNativeShell() && sideloadAllowed() && isCapabilityAllowed('plugins:install');

export { denialMessage };

/** Tests only. */
export function resetExternalPlugins(): void {
  plugins.clear();
  issues = [];
  directories = [];
  lastFingerprint = null;
  running = null;
  runningFingerprint = null;
  externalPluginsLoaded = false;
  resetCredentialStoreForTests();
}
