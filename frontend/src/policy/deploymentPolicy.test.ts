import { beforeEach, describe, expect, it, vi } from 'vitest';
import { applyPolicy, deploymentSetting, isCapabilityAllowed, titleOf, validatePolicyText } from './deploymentPolicy';

let warnings: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  warnings = vi.spyOn(console, 'warn').mockImplementation(() => {});
});
const warned = () => warnings.mock.calls.map(([text]) => text);
const validate = (policy: unknown) => validatePolicyText(JSON.stringify(policy));

describe('policy validation', () => {
  it.each([
    ['version 2', { version: 2 }, '[deployment-policy] unsupported version 2; ignoring deployment.json'],
    ['version as text', { version: '1' }, '[deployment-policy] unsupported version "1"; ignoring deployment.json'],
    ['no version', {}, '[deployment-policy] unsupported version (missing); ignoring deployment.json'],
  ])('%s discards the whole policy', (_, policy, warning) => {
    expect(validate(policy).policy).toBeNull();
    expect(warned()).toEqual([warning]);
  });

  it('gives none for texts that are not a JSON object, silently', () => {
    for (const text of ['', 'not json', '[1]', 'null']) expect(validatePolicyText(text).policy).toBeNull();
    expect(warnings).not.toHaveBeenCalled();
  });

  it('accepts a byte-order mark and drops unknown keys with a warning', () => {
    const { policy } = validatePolicyText('\uFEFF{"version":1,"extra":1,"other":2,"basemaps":{"regional":false}}');
    expect(policy).toEqual({ version: 1, basemaps: { regional: false } });
    expect(warned()).toEqual(['[deployment-policy] ignoring unknown keys: extra, other']);
  });

  it.each([
    ['plugins', { allowed: ['a', 'a '] }, "'allowed' must be a list of unique non-blank strings"],
    ['plugins', { sideload: 'no' }, "'sideload' must be a boolean"],
    ['plugins', { registryUrl: ' ' }, "'registryUrl' must be a non-blank string"],
    ['plugins', { fileAccess: [] }, "'fileAccess' must be an object"],
    ['plugins', { fileAccess: { ' ': [] } }, "'fileAccess' keys must be non-blank strings"],
    ['plugins', { fileAccess: { p: [], ' p': [] } }, "'fileAccess. p' is a duplicate key after trimming"],
    ['plugins', { surprise: 1 }, "unknown key 'surprise'"],
    ['plugins', [], 'must be an object'],
    ['capabilities', ['data:add', 'fly'], "unknown capability 'fly'"],
    ['capabilities', ['data:add', 'data:add'], "duplicate capability 'data:add'"],
    ['capabilities', 'data:add', 'must be an array'],
    ['interface', { level: 'expert' }, "'level' must be one of beginner, intermediate, advanced"],
    ['services', { catalog: [{ id: 'a', name: 'A', kind: 'tms' }] }, 'catalog[0].kind must be one of wms, wfs, wmts, xyz, arcgis, csw'],
    ['services', { catalog: [{ id: 'a', name: 'A', kind: 'wms', fields: {} }] }, 'catalog[0].fields must be a non-empty object'],
    ['services', { catalog: [{ id: 'a', name: 'A', kind: 'wms', fields: { n: 2 ** 60 } }] }, 'catalog[0].fields.n has an invalid value'],
    ['services', { catalog: [{ id: 'a', name: 'A', kind: 'wms' }, { id: ' a', name: 'B', kind: 'wfs' }] }, "duplicate service id 'a'"],
    ['services', { catalog: [{ id: ' ', name: 'A', kind: 'wms' }] }, "catalog[0]: 'id' must be a non-blank string"],
    ['sharing', { shareUrl: 'ftp://x' }, "'shareUrl' has an invalid value"],
    ['sharing', { embedOrigins: ['https://a.example/path'] }, "'embedOrigins' has an invalid entry"],
    ['zovudiz', { url: 'https://a b' }, "'url' has an invalid value"],
    ['osm', { overpassUrl: 'http://overpass.example/api' }, "'overpassUrl' has an invalid value"],
    ['branding', { appName: 'x'.repeat(61) }, "'appName' must be at most 60 characters"],
  ])('rejects an invalid %s section only: %s', (section, value, error) => {
    const { policy } = validate({ version: 1, [section]: value, ai: { enabled: true } });
    expect(policy).toEqual({ version: 1, ai: { enabled: true } });
    expect(warned()).toEqual([`[deployment-policy] ignoring invalid '${section}': ${error}`]);
  });

  it('keeps valid sections, trimmed where the rules say', () => {
    const { policy } = validate({
      version: 1,
      plugins: { allowed: [' a '], openPanel: ' p ', fileAccess: { ' p ': [' /x '] }, sideload: false },
      osm: { overpassUrl: 'https://overpass.example:8443/api/interpreter' },
      sharing: { shareUrl: 'off', collabUrl: 'wss://c.example', embedOrigins: ['*', 'https://a.example'] },
      services: { builtins: false, catalog: [{ id: ' a ', name: 'A', kind: 'wms', fields: { url: 'https://w', n: 1.5 } }] },
      branding: { appName: 'é'.repeat(60) },
    });
    expect(policy?.plugins).toEqual({ allowed: ['a'], openPanel: 'p', fileAccess: { p: ['/x'] }, sideload: false });
    expect(policy?.services?.catalog?.[0].id).toBe('a');
    expect(warnings).not.toHaveBeenCalled();
  });
});

describe('what the policy sets', () => {
  it('derives settings; a rejected osm section makes the Overpass setting invalid', () => {
    applyPolicy(validate({ version: 1, osm: { overpassUrl: 'http://far.example/' }, basemaps: { regional: true }, ai: { enabled: true } }));
    expect(deploymentSetting('VITE_QUILLMOR_OVERPASS_URL')).toBe('invalid');
    expect(deploymentSetting('VITE_QUILLMOR_DISABLE_REGIONAL_BASEMAPS')).toBe('0');
    expect(deploymentSetting('VITE_QUILLMOR_AI_URL')).toBe('/ai');
  });

  it('sets the title from the application name, and the capabilities', () => {
    document.title = 'Quillmor';
    applyPolicy(validate({ version: 1, branding: { appName: 'Harbour\t\tMaps' }, capabilities: ['data:add'] }));
    expect(document.title).toBe('Harbour Maps');
    expect(isCapabilityAllowed('data:add')).toBe(true);
    expect(isCapabilityAllowed('plugins:install')).toBe(false);
    applyPolicy(validate({ version: 1 }));
    expect(isCapabilityAllowed('plugins:install')).toBe(true);
  });

  it('cuts a title at 60 user-perceived characters', () => {
    expect([...new Intl.Segmenter().segment(titleOf('👍🏽'.repeat(70)))].length).toBe(60);
  });
});
