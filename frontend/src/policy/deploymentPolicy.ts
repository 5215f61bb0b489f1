// The deployment policy an administrator places for the application: read
// once per page, validated section by section (an invalid section is dropped
// with one warning, the rest stays in force), and applied through the
// settings derived from it, the document title and the capability list.
import { errorMessage } from '../log';
import { invoke, isNativeShell } from '../native/bridge';
import { recordDiagnostic } from '../native/diagnostics';

export const CAPABILITIES = [
  'project:edit',
  'data:add',
  'processing:run',
  'export:data',
  'plugins:install',
  'settings:manage',
] as const;
export type Capability = (typeof CAPABILITIES)[number];
export const LEVELS = ['beginner', 'intermediate', 'advanced'] as const;
export type InterfaceLevel = (typeof LEVELS)[number];
const SERVICE_KINDS = ['wms', 'wfs', 'wmts', 'xyz', 'arcgis', 'csw'];
const KNOWN_KEYS = [
  '$schema', 'version', 'capabilities', 'interface', 'plugins', 'services', 'basemaps', 'sharing', 'zovudiz', 'osm', 'ai', 'branding',
];
export const APP_NAME_LIMIT = 60;
const POLICY_FETCH_TIMEOUT_MS = 3000;

type Json = Record<string, unknown>;

export interface PluginsPolicy {
  registryUrl?: string;
  allowed?: string[];
  blocked?: string[];
  defaultActive?: string[];
  sideload?: boolean;
  openPanel?: string;
  fileAccess?: Record<string, string[]>;
}

export interface InterfacePolicy {
  enabled?: boolean;
  level?: InterfaceLevel;
  lock?: boolean;
  hiddenDataSources?: string[];
  hiddenPlugins?: string[];
  hiddenMenus?: string[];
  hiddenMenuItems?: string[];
}

export interface DeploymentPolicy {
  version: 1;
  capabilities?: Capability[];
  interface?: InterfacePolicy;
  plugins?: PluginsPolicy;
  services?: { builtins?: boolean; catalog?: Json[] };
  basemaps?: { regional?: boolean };
  sharing?: { shareUrl?: string; collabUrl?: string; embedOrigins?: string[] };
  zovudiz?: { url?: string };
  osm?: { overpassUrl?: string };
  ai?: { enabled?: boolean; model?: string };
  branding?: { appName?: string; welcome?: boolean };
}

export interface ValidatedPolicy {
  policy: DeploymentPolicy | null;
  /** The "osm" section was present and rejected. */
  osmInvalid: boolean;
}

const warn = (text: string) => console.warn(`[deployment-policy] ${text}`);

class SectionError extends Error {}
const fail = (text: string): never => {
  throw new SectionError(text);
};

const isObject = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value);
const isBlank = (text: string) => text.trim() === '';
const noBlanks = (text: string) => !/\s/.test(text);

function urlOf(text: string, schemes: string[]): URL | null {
  if (!noBlanks(text)) return null;
  try {
    const url = new URL(text);
    return schemes.includes(url.protocol) ? url : null;
  } catch {
    return null;
  }
}

// The common member rules.
type Member = (name: string, value: unknown) => unknown;
const boolean: Member = (name, value) => (typeof value === 'boolean' ? value : fail(`'${name}' must be a boolean`));
const text =
  (trim = false): Member =>
  (name, value) =>
    typeof value === 'string' && !isBlank(value) ? (trim ? value.trim() : value) : fail(`'${name}' must be a non-blank string`);
const fixed =
  (accepts: (value: string) => boolean): Member =>
  (name, value) =>
    typeof value === 'string' && accepts(value) ? value : fail(`'${name}' has an invalid value`);
const list =
  (entry: (value: string) => boolean = () => true): Member =>
  (name, value) => {
    const bad = () => fail(`'${name}' must be a list of unique non-blank strings`);
    if (!Array.isArray(value)) return bad();
    const seen = new Set<string>();
    return value.map((item) => {
      if (typeof item !== 'string' || isBlank(item) || seen.has(item.trim())) return bad();
      seen.add(item.trim());
      if (!entry(item.trim())) fail(`'${name}' has an invalid entry`);
      return item.trim();
    });
  };

function section(members: Record<string, Member>) {
  return (value: unknown): Json => {
    if (!isObject(value)) return fail('must be an object');
    const result: Json = {};
    for (const [key, member] of Object.entries(value)) {
      const rule = members[key];
      if (!rule) fail(`unknown key '${key}'`);
      if (member !== undefined) result[key] = rule(key, member);
    }
    return result;
  };
}

const isHttpUrl = (value: string) => urlOf(value, ['http:', 'https:']) !== null;

function isOverpassUrl(value: string): boolean {
  const match = /^(https?):\/\/(\[::1\]|[^/:?#\s]+)(?::(\d{1,5}))?(\/[^\s?#]*)?$/.exec(value);
  if (!match) return false;
  const [, scheme, host, port] = match;
  if (port !== undefined && Number(port) > 65535) return false;
  if (scheme === 'http') return ['localhost', '127.0.0.1', '[::1]'].includes(host);
  if (/^\d{1,3}(\.\d{1,3}){3}$/.test(host)) return host.split('.').every((part) => Number(part) <= 255);
  const labels = host.split('.');
  const label = /^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?$/;
  return labels.every((part) => label.test(part)) && /[A-Za-z]/.test(labels[labels.length - 1]);
}

function fileAccess(name: string, value: unknown): Record<string, string[]> {
  if (!isObject(value)) return fail(`'${name}' must be an object`);
  const result: Record<string, string[]> = {};
  for (const [key, paths] of Object.entries(value)) {
    if (isBlank(key)) fail(`'${name}' keys must be non-blank strings`);
    if (key.trim() in result) fail(`'${name}.${key}' is a duplicate key after trimming`);
    result[key.trim()] = list()(`${name}.${key}`, paths) as string[];
  }
  return result;
}

function serviceEntry(value: unknown, index: number): Json {
  const where = `catalog[${index}]`;
  try {
    const entry = section({
      id: text(true),
      name: text(true),
      kind: (_, kind) => (typeof kind === 'string' && SERVICE_KINDS.includes(kind) ? kind : fail('.kind')),
      category: (_, category) => (typeof category === 'string' ? category : fail('.category')),
      fields: (_, fields) => {
        if (!isObject(fields) || Object.keys(fields).length === 0) return fail('.fields');
        for (const [key, field] of Object.entries(fields)) {
          const ok =
            typeof field === 'string' ||
            typeof field === 'boolean' ||
            (typeof field === 'number' && Number.isFinite(field) && (!Number.isInteger(field) || Number.isSafeInteger(field)));
          if (!ok) fail(`.fields.${key}`);
        }
        return fields;
      },
    })(value);
    for (const required of ['id', 'name', 'kind']) if (!(required in entry)) fail(`'${required}' must be a non-blank string`);
    return entry;
  } catch (error) {
    const message = errorMessage(error);
    if (message === '.kind') return fail(`${where}.kind must be one of ${SERVICE_KINDS.join(', ')}`);
    if (message === '.category') return fail(`${where}.category must be a string`);
    if (message === '.fields') return fail(`${where}.fields must be a non-empty object`);
    if (message.startsWith('.fields.')) return fail(`${where}${message} has an invalid value`);
    return fail(`${where}: ${message}`);
  }
}

const SECTIONS: Record<string, (value: unknown) => unknown> = {
  capabilities: (value) => {
    if (!Array.isArray(value)) return fail('must be an array');
    const seen = new Set<string>();
    for (const name of value) {
      if (!CAPABILITIES.includes(name)) fail(`unknown capability '${String(name)}'`);
      if (seen.has(name)) fail(`duplicate capability '${name}'`);
      seen.add(name);
    }
    return value;
  },
  interface: section({
    enabled: boolean,
    level: (_, level) =>
      LEVELS.includes(level as InterfaceLevel) ? level : fail(`'level' must be one of ${LEVELS.join(', ')}`),
    lock: boolean,
    hiddenDataSources: list(),
    hiddenPlugins: list(),
    hiddenMenus: list(),
    hiddenMenuItems: list(),
  }),
  plugins: section({
    registryUrl: text(),
    allowed: list(),
    blocked: list(),
    defaultActive: list(),
    sideload: boolean,
    openPanel: text(true),
    fileAccess,
  }),
  services: section({
    builtins: boolean,
    catalog: (_, catalog) => {
      if (!Array.isArray(catalog)) return fail("'catalog' must be an array");
      const ids = new Set<string>();
      return catalog.map((value, index) => {
        const entry = serviceEntry(value, index);
        if (ids.has(entry.id as string)) fail(`duplicate service id '${entry.id as string}'`);
        ids.add(entry.id as string);
        return entry;
      });
    },
  }),
  basemaps: section({ regional: boolean }),
  sharing: section({
    shareUrl: fixed((value) => value === 'off' || isHttpUrl(value)),
    collabUrl: fixed((value) => urlOf(value, ['ws:', 'wss:']) !== null),
    embedOrigins: list((value) => {
      if (value === '*') return true;
      const url = urlOf(value, ['http:', 'https:']);
      return url !== null && url.origin === value.replace(/\/$/, '');
    }),
  }),
  zovudiz: section({ url: fixed((value) => value === 'off' || value === 'same-origin' || isHttpUrl(value)) }),
  osm: section({ overpassUrl: fixed(isOverpassUrl) }),
  ai: section({ enabled: boolean, model: text() }),
  branding: section({
    appName: (name, value) => {
      const appName = text()(name, value) as string;
      return [...appName].length > APP_NAME_LIMIT ? fail(`'appName' must be at most ${APP_NAME_LIMIT} characters`) : appName;
    },
    welcome: boolean,
  }),
};

/** Validates a policy text; every rejection is one console warning. */
export function validatePolicyText(raw: string | null | undefined): ValidatedPolicy {
  const none = { policy: null, osmInvalid: false };
  if (!raw) return none;
  let value: unknown;
  try {
    value = JSON.parse(raw.replace(/^\uFEFF/, ''));
  } catch {
    return none;
  }
  if (!isObject(value)) return none;
  if (value.version !== 1) {
    warn(`unsupported version ${'version' in value ? JSON.stringify(value.version) : '(missing)'}; ignoring deployment.json`);
    return none;
  }
  const unknown = Object.keys(value).filter((key) => !KNOWN_KEYS.includes(key));
  if (unknown.length > 0) warn(`ignoring unknown keys: ${unknown.join(', ')}`);
  const policy: Json = { version: 1 };
  let osmInvalid = false;
  for (const [name, validate] of Object.entries(SECTIONS)) {
    if (!(name in value)) continue;
    try {
      policy[name] = validate(value[name]);
    } catch (error) {
      warn(`ignoring invalid '${name}': ${errorMessage(error)}`);
      if (name === 'osm') osmInvalid = true;
    }
  }
  return { policy: policy as unknown as DeploymentPolicy, osmInvalid };
}

// The policy of this page load and what is derived from it.
let loaded: ValidatedPolicy = { policy: null, osmInvalid: false };
let derived: Record<string, string> = {};
let capabilities: readonly Capability[] = CAPABILITIES;

export function currentPolicy(): DeploymentPolicy | null {
  return loaded.policy;
}

export function derivedSettings(validated: ValidatedPolicy): Record<string, string> {
  const { policy, osmInvalid } = validated;
  const settings: Record<string, string> = {};
  const put = (name: string, value: string | undefined) => {
    if (value !== undefined) settings[name] = value;
  };
  put('VITE_QUILLMOR_SHARE_URL', policy?.sharing?.shareUrl);
  put('VITE_QUILLMOR_COLLAB_URL', policy?.sharing?.collabUrl);
  put('VITE_ZOVUDIZ_DEFAULT_URL', policy?.zovudiz?.url);
  put('VITE_QUILLMOR_OVERPASS_URL', osmInvalid ? 'invalid' : policy?.osm?.overpassUrl);
  put('VITE_QUILLMOR_APP_NAME', policy?.branding?.appName);
  if (policy?.services?.catalog) put('VITE_QUILLMOR_SERVICES', JSON.stringify({ services: policy.services.catalog }));
  if (policy?.services?.builtins !== undefined) put('VITE_QUILLMOR_BUILTIN_SERVICES', policy.services.builtins ? 'on' : 'off');
  if (policy?.basemaps?.regional !== undefined)
    put('VITE_QUILLMOR_DISABLE_REGIONAL_BASEMAPS', policy.basemaps.regional ? '0' : '1');
  if (policy?.ai?.enabled === true) put('VITE_QUILLMOR_AI_URL', '/ai');
  return settings;
}

declare global {
  interface Window {
    __QUILLMOR_DEPLOYMENT_ENV__?: Record<string, unknown>;
  }
}

const buildSettings = import.meta.env as unknown as Record<string, unknown>;

/** A deployment setting: the policy's over the web deployment's, else the build's. */
export function deploymentSetting(name: string): string | undefined {
  const layered = { ...(window.__QUILLMOR_DEPLOYMENT_ENV__ ?? {}), ...derived }[name];
  if (typeof layered === 'string' && !isBlank(layered)) return layered;
  const built = buildSettings[name];
  return typeof built === 'string' && !isBlank(built) ? built : undefined;
}

export function isCapabilityAllowed(capability: Capability): boolean {
  return capabilities.includes(capability);
}

/** The application name for the title: one blank for each run of white space, at most 60 characters. */
export function titleOf(name: string): string {
  const segments = [...new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(name.replace(/\s+/g, ' ').trim())];
  return segments
    .slice(0, APP_NAME_LIMIT)
    .map((s) => s.segment)
    .join('')
    .trim();
}

/** Keeps the policy for this page load and applies it. */
export function applyPolicy(validated: ValidatedPolicy): void {
  loaded = validated;
  derived = derivedSettings(validated);
  const name = deploymentSetting('VITE_QUILLMOR_APP_NAME');
  if (name) {
    try {
      const title = titleOf(name);
      if (title) document.title = title;
    } catch (error) {
      console.warn('[Quillmor] Failed to apply the configured app name', error);
    }
  }
  const configured = validated.policy?.capabilities;
  const fromSetting = deploymentSetting('VITE_QUILLMOR_CAPABILITIES');
  if (configured) capabilities = configured;
  else if (fromSetting)
    capabilities = fromSetting
      .split(',')
      .map((c) => c.trim())
      .filter((c): c is Capability => CAPABILITIES.includes(c as Capability));
  else capabilities = CAPABILITIES;
}

function withoutFileAccess(validated: ValidatedPolicy, where: string): ValidatedPolicy {
  const plugins = validated.policy?.plugins;
  if (!plugins || !('fileAccess' in plugins)) return validated;
  warn(`ignoring 'plugins.fileAccess' in ${where} deployment policy; only machine-wide deployment.json is honoured`);
  const { fileAccess: _dropped, ...rest } = plugins;
  return { ...validated, policy: { ...(validated.policy as DeploymentPolicy), plugins: rest } };
}

/**
 * Fetches a JSON document of the page's own origin that may be absent: a
 * failure is recorded at info level and answers null. The marker header that
 * asks for this is only a diagnostics setting and is never sent.
 */
export async function fetchOptionalResource(path: string, timeoutMs?: number): Promise<string | null> {
  const started = performance.now();
  try {
    const response = await fetch(path, {
      cache: 'no-store',
      ...(timeoutMs ? { signal: AbortSignal.timeout(timeoutMs) } : {}),
    });
    if (!response.ok) {
      recordDiagnostic({
        category: 'network', level: 'info', message: `GET ${path}`, status: response.status,
        durationMs: performance.now() - started, method: 'GET', url: path,
      });
      return null;
    }
    return await response.text();
  } catch (error) {
    recordDiagnostic({
      category: 'network', level: 'info', message: `GET ${path} failed`, detail: errorMessage(error),
      durationMs: performance.now() - started, method: 'GET', url: path,
    });
    return null;
  }
}

async function readPolicy(): Promise<ValidatedPolicy> {
  if (isNativeShell()) {
    let text: unknown = null;
    try {
      text = await invoke('read_deployment_policy');
    } catch (error) {
      console.warn('[deployment-policy] read_deployment_policy failed:', errorMessage(error));
    }
    if (typeof text === 'string') {
      const validated = validatePolicyText(text);
      if (!validated.policy?.plugins?.fileAccess) return validated;
      const machineWide = await invoke('is_machine_deployment_policy').then((answer) => answer === true, () => false);
      return machineWide ? validated : withoutFileAccess(validated, 'per-user');
    }
  }
  return withoutFileAccess(validatePolicyText(await fetchOptionalResource('/deployment.json', POLICY_FETCH_TIMEOUT_MS)), 'web');
}

/** Reads, validates and applies the policy; once per page load, before the first render. */
export async function loadDeploymentPolicy(): Promise<DeploymentPolicy | null> {
  const validated = await readPolicy();
  applyPolicy(validated);
  return validated.policy;
}
