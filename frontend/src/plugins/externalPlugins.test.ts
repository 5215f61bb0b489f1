import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { applyPolicy, validatePolicyText } from '../policy/deploymentPolicy';
import { installFakeShell } from '../testing/fakeShell';
import { resetBlocklist } from './blocklist';
import { bundleDigest, checkExport } from './bundle';
import { updateDesktopSettings } from './desktopSettings';
import type { PluginHost } from './hostObject';
import {
  loadedPlugins,
  pluginIssues,
  resetExternalPlugins,
  setPluginActive,
  syncExternalPlugins,
  useModuleImporter,
  type ExternalPluginBundle,
} from './externalPlugins';
import { checkPluginPolicy } from './policyCheck';
import { setWorkspaceLayers } from '../map/workspace';

const manifest = (id: string) => ({ id, name: `Plugin ${id}`, version: '1.0.0', entry: 'main.js' });
const bundle = (id: string, archiveName = `/p/${id}.zip`, style: string | null = null): ExternalPluginBundle => ({
  archiveName,
  manifest: manifest(id),
  entrySource: `source of ${id}`,
  styleSource: style,
});

type Module = Record<string, unknown>;
const plugin = (id: string, activate: (host: PluginHost) => unknown = () => {}) => ({
  default: { ...manifest(id), activate, deactivate: () => {} },
});

let modules: Record<string, Module | (() => never)>;
let added: string[];

beforeEach(() => {
  resetExternalPlugins();
  resetBlocklist();
  localStorage.clear();
  applyPolicy(validatePolicyText('{"version":1}'));
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
  modules = {};
  added = [];
  useModuleImporter(async (source) => {
    const found = modules[source];
    if (typeof found === 'function') return found();
    if (!found) throw new SyntaxError('Unexpected token');
    return found;
  });
  setWorkspaceLayers({
    add: (name) => (added.push(name), `layer-${added.length}`),
    list: () => [],
    remove: () => {},
    features: () => null,
    setFeatures: () => {},
  });
});

afterEach(() => vi.unstubAllGlobals());

function shellWith(bundles: ExternalPluginBundle[], errors: { archiveName: string; message: string }[] = []) {
  return installFakeShell({
    load_external_plugin_bundles: () => ({ pluginsDirectories: ['/data/plugins'], bundles, errors }),
    secure_store_seal: () => null,
    read_allowed_file: (args) => JSON.stringify(args),
  });
}

describe('external plugin sync', () => {
  it('a broken plugin never stops the others', async () => {
    updateDesktopSettings({ pluginActive: { a: true, b: true, c: true, d: true, e: true } });
    modules['source of a'] = plugin('a', (host) => host.layers.add('from a', { type: 'FeatureCollection', features: [] }));
    modules['source of b'] = plugin('b', () => {
      throw new Error('b is broken');
    });
    modules['source of c'] = () => {
      throw new Error('top-level failure');
    };
    modules['source of d'] = { default: { id: 'd', name: 'Plugin d', version: '2.0.0', activate() {}, deactivate() {} } };
    modules['source of e'] = plugin('e', async () => Promise.reject(new Error('async failure')));
    shellWith([bundle('a'), bundle('b'), bundle('c'), bundle('d'), bundle('e'), bundle('a', '/other/a')], [
      { archiveName: '/p/x.zip', message: 'Plugin archive is missing a plugin.json' },
    ]);

    await syncExternalPlugins();

    expect(added).toEqual(['from a']);
    expect(loadedPlugins().map((p) => [p.id, p.state, p.error])).toEqual([
      ['a', 'active', null],
      ['b', 'failed', 'b is broken'],
      ['e', 'failed', 'async failure'],
    ]);
    expect(pluginIssues()).toEqual([
      { archiveName: '/p/x.zip', message: 'Plugin archive is missing a plugin.json' },
      { archiveName: '/p/c.zip', message: 'top-level failure' },
      { archiveName: '/p/d.zip', message: 'Exported plugin version does not match plugin.json.' },
      { archiveName: '/other/a', message: "Plugin id 'a' is already loaded from '/p/a.zip'. Restart Quillmor to load this copy." },
    ]);
  });

  it('seals the credential store before any plugin code runs and gives readAllowedFile the plugin own id', async () => {
    const order: string[] = [];
    let host: PluginHost | null = null;
    modules['source of a'] = plugin('a', (h) => {
      order.push('activate');
      host = h;
    });
    const shell = shellWith([bundle('a')]);
    shell.internals.invoke.mockImplementation(async (cmd: string, args?: unknown) => {
      order.push(cmd);
      if (cmd === 'load_external_plugin_bundles') return { pluginsDirectories: [], bundles: [bundle('a')], errors: [] };
      return cmd === 'read_allowed_file' ? JSON.stringify(args) : null;
    });
    updateDesktopSettings({ pluginActive: { a: true } });
    await syncExternalPlugins();
    expect(order).toEqual(['load_external_plugin_bundles', 'secure_store_seal', 'activate']);
    await expect((host as unknown as PluginHost).readAllowedFile?.('/data/a.csv')).resolves.toBe(
      '{"pluginId":"a","path":"/data/a.csv"}',
    );
    expect(Object.isFrozen(host)).toBe(true);
  });

  it('with sideload off sends no folders and refuses every bundle', async () => {
    applyPolicy(validatePolicyText('{"version":1,"plugins":{"sideload":false}}'));
    updateDesktopSettings({ additionalPluginDirectories: ['/my/plugins'] });
    modules['source of a'] = plugin('a');
    const shell = shellWith([bundle('a')]);
    await syncExternalPlugins();
    expect(shell.internals.invoke).toHaveBeenCalledWith('load_external_plugin_bundles', { additionalPluginDirectories: [] }, undefined);
    expect(loadedPlugins()).toEqual([]);
    expect(pluginIssues().map((i) => i.message)).toEqual([
      'Plugin sideloading is disabled by deployment policy.',
      'Plugin sideloading is disabled by deployment policy.',
    ]);
  });

  it('an unchanged fingerprint loads nothing again; enabling and disabling runs the plugin', async () => {
    let activations = 0;
    modules['source of a'] = plugin('a', () => void activations++);
    const shell = shellWith([bundle('a', '/p/a', 'body{}')]);
    await syncExternalPlugins();
    await syncExternalPlugins();
    expect(shell.internals.invoke.mock.calls.filter(([cmd]) => cmd === 'load_external_plugin_bundles')).toHaveLength(1);
    expect(document.getElementById('quillmor-external-plugin-style:a')?.textContent).toBe('body{}');
    expect(loadedPlugins()[0]).toMatchObject({ state: 'inactive', source: 'folder' });
    await setPluginActive('a', true);
    expect(activations).toBe(1);
    expect(loadedPlugins()[0].state).toBe('active');
  });
});

describe('policy check, digest and export check', () => {
  const allowedOnly = { allowed: ['a'], blocked: ['b'] };
  it.each([
    ['a', 'directory', allowedOnly, null],
    ['c', 'directory', allowedOnly, "not-allowed"],
    ['b', 'zip', allowedOnly, 'blocked'],
    ['c', 'registry', { sideload: false }, null],
    ['c', 'manifest-url', { sideload: false }, 'sideload-disabled'],
    ['x', 'directory', undefined, 'blocklisted'],
    ['x', 'built-in', undefined, null],
  ] as const)('%s from %s', (id, source, policy, kind) => {
    const denial = checkPluginPolicy(id, source, policy, [{ id: 'x', reason: 'Malware.' }, { id: 'a', reason: 'Old.', bundleSha256: '0'.repeat(64) }]);
    expect(denial?.kind ?? null).toBe(kind);
  });

  it('digests the entry and style texts', async () => {
    const digest = await bundleDigest('entry', null);
    expect(digest).toMatch(/^[0-9a-f]{64}$/);
    expect(await bundleDigest('entry', '')).toBe(digest);
    expect(await bundleDigest('entry', 'css')).not.toBe(digest);
  });

  it.each([
    [{}, 'Entry must export a QuillmorPlugin as default or plugin.'],
    [{ plugin: { ...manifest('a'), name: 'Other', activate() {}, deactivate() {} } }, 'Exported plugin name does not match plugin.json.'],
    [{ default: { ...manifest('a'), activeByDefault: true, activate() {}, deactivate() {} } }, 'External plugins cannot use activeByDefault.'],
    [{ default: { ...manifest('a'), engines: ['webgl'], activate() {}, deactivate() {} } }, 'Plugin engines must be an array of "maplibre" or "cesium".'],
    [{ default: { ...manifest('a'), assistant: { description: ' ' }, activate() {}, deactivate() {} } }, 'Plugin assistant must be an object with a description of at most 300 characters.'],
  ])('refuses a bad export: %s', (module, message) => {
    expect(() => checkExport(module, manifest('a'))).toThrow(message);
  });
});

describe('install from file', () => {
  it('is refused before the native install when the policy does not allow the archive id, or the blocklist names its digest', async () => {
    const { zipSync, strToU8 } = await import('fflate');
    const { installFromFile } = await import('./externalPlugins');
    const { bundleDigest: digestOf } = await import('./bundle');
    const archive = zipSync({
      'p/plugin.json': strToU8(JSON.stringify(manifest('viewer'))),
      'p/main.js': strToU8('entry'),
    });
    const shell = installFakeShell({
      'plugin:dialog|open': () => '/home/me/viewer.zip',
      'plugin:fs|read_file': () => archive.slice().buffer,
      install_external_plugin_archive: () => 'viewer',
    });
    const installs = () => shell.internals.invoke.mock.calls.filter(([cmd]) => cmd === 'install_external_plugin_archive');

    applyPolicy(validatePolicyText('{"version":1,"plugins":{"allowed":["other"]}}'));
    expect(await installFromFile()).toEqual({
      ok: false,
      message: "Plugin 'viewer' is not allowed by deployment policy.",
      denial: { kind: 'not-allowed', pluginId: 'viewer' },
    });

    resetBlocklist();
    applyPolicy(validatePolicyText('{"version":1,"plugins":{"registryUrl":"https://registry.example/"}}'));
    const digest = await digestOf('entry', null);
    vi.stubGlobal('fetch', vi.fn(async () => new Response(JSON.stringify({ blocklist: [{ id: 'viewer', reason: 'Leaks data.', bundleSha256: digest }] }))));
    expect((await installFromFile())?.message).toBe("Plugin 'viewer' was blocked by the plugin registry: Leaks data.");
    expect(installs()).toHaveLength(0);
  });
});
