// The AI assistant's settings that the user's environment provides, read
// once through the native allow-list, and the runtime environment built from
// them and the user's own settings. The values include API keys: they stay in
// this module and are never put on `window`, where any code in the page
// (external plugins included) could read them.
import { errorMessage } from '../log';
import { invoke, isNativeShell } from '../native/bridge';
import { deploymentSetting } from '../policy/deploymentPolicy';

export const OS_ENV_NAMES = [
  'QUILLMOR_ASSISTANT_PROVIDER', 'QUILLMOR_ASSISTANT_MODEL', 'GEMINI_API_KEY', 'GOOGLE_API_KEY', 'GOOGLE_GENAI_API_KEY',
  'ANTHROPIC_API_KEY', 'OPENAI_API_KEY', 'OPENROUTER_API_KEY', 'OPENROUTER_MODEL', 'AI_GATEWAY_API_KEY', 'AI_GATEWAY_MODEL',
  'OLLAMA_BASE_URL', 'OLLAMA_MODEL', 'OPENAI_COMPATIBLE_BASE_URL', 'OPENAI_COMPATIBLE_API_KEY', 'OPENAI_COMPATIBLE_MODEL',
  'TAVILY_API_KEY', 'JEV_API_KEY',
] as const;

export const ALIAS_GROUPS: readonly (readonly string[])[] = [
  ['GEMINI_API_KEY', 'GOOGLE_API_KEY', 'GOOGLE_GENAI_API_KEY'],
  ['OLLAMA_BASE_URL', 'OLLAMA_HOST'],
];

export const RUNTIME_ENV_CHANGE_EVENT = 'quillmor:runtime-env-change';

export type EnvLayer = Record<string, string>;

let osEnv: EnvLayer = {};
let shared: Promise<EnvLayer> | null = null;

/** The allowed environment variables of the user's session; one native read shared by every caller. */
export function readOsEnvironment(): Promise<EnvLayer> {
  if (!isNativeShell()) return Promise.resolve((osEnv = {}));
  shared ??= invoke<EnvLayer>('read_env_vars', { names: [...OS_ENV_NAMES] }).then(
    (answer) => (osEnv = { ...answer }),
    (error: unknown) => {
      shared = null;
      console.warn('[quillmor] Could not read OS environment variables for the AI assistant:', errorMessage(error));
      return osEnv;
    },
  );
  return shared;
}

const aliasesOf = (name: string) => ALIAS_GROUPS.find((group) => group.includes(name)) ?? [name];

export interface RuntimeLayers {
  /** The OS answer over what the build's AI address implies. */
  base: EnvLayer;
  aiProviders?: EnvLayer;
  geocoders?: EnvLayer;
  globeToken?: EnvLayer;
  mapboxToken?: EnvLayer;
  arcgisKey?: EnvLayer;
  userVariables?: EnvLayer;
}

/** Later layers win; a base entry goes when the user's variables or the AI settings name it or an alias of it. */
export function buildRuntimeEnvironment(layers: RuntimeLayers): EnvLayer {
  const overriding = new Set(Object.keys({ ...layers.aiProviders, ...layers.userVariables }));
  const base = Object.fromEntries(
    Object.entries(layers.base).filter(([name]) => !aliasesOf(name).some((alias) => overriding.has(alias))),
  );
  return {
    ...base,
    ...layers.aiProviders,
    ...layers.geocoders,
    ...layers.globeToken,
    ...layers.mapboxToken,
    ...layers.arcgisKey,
    ...layers.userVariables,
  };
}

let runtimeEnv: EnvLayer | null = null;

/** Recomputes the runtime environment; a change after the first computation is announced (names only). */
export function updateRuntimeEnvironment(layers: Omit<RuntimeLayers, 'base'>): EnvLayer {
  const aiUrl = deploymentSetting('VITE_QUILLMOR_AI_URL');
  const next = buildRuntimeEnvironment({ base: { ...(aiUrl ? { QUILLMOR_AI_URL: aiUrl } : {}), ...osEnv }, ...layers });
  const changed = runtimeEnv !== null && JSON.stringify(runtimeEnv) !== JSON.stringify(next);
  runtimeEnv = next;
  if (changed) window.dispatchEvent(new CustomEvent(RUNTIME_ENV_CHANGE_EVENT, { detail: { names: Object.keys(next) } }));
  return next;
}

export function runtimeEnvironment(): EnvLayer {
  return runtimeEnv ?? {};
}

const PROVIDERS = ['google', 'anthropic', 'openai', 'openrouter', 'vercel', 'ollama', 'bedrock', 'custom'] as const;
export type Provider = (typeof PROVIDERS)[number];

export interface AssistantSettings {
  provider: Provider | null;
  model: string | null;
  apiKey: string | null;
  ollamaUrl: string | null;
  compatible: { baseUrl: string | null; apiKey: string | null; model: string | null };
  webSearchKey: string | null;
  toolSearchKey: string | null;
}

const first = (env: EnvLayer, names: string[]) => names.map((n) => env[n]).find((v) => v !== undefined && v !== '') ?? null;

const KEYS: Partial<Record<Provider, string[]>> = {
  google: ['GEMINI_API_KEY', 'GOOGLE_API_KEY', 'GOOGLE_GENAI_API_KEY'],
  anthropic: ['ANTHROPIC_API_KEY'],
  openai: ['OPENAI_API_KEY'],
  openrouter: ['OPENROUTER_API_KEY'],
  vercel: ['AI_GATEWAY_API_KEY'],
};
const MODELS: Partial<Record<Provider, string>> = {
  openrouter: 'OPENROUTER_MODEL',
  vercel: 'AI_GATEWAY_MODEL',
  ollama: 'OLLAMA_MODEL',
  custom: 'OPENAI_COMPATIBLE_MODEL',
};

function ollamaUrl(env: EnvLayer): string | null {
  let url = first(env, ['OLLAMA_BASE_URL', 'OLLAMA_HOST']);
  if (!url) return null;
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(url)) url = `http://${url}`;
  return /\/v1\/?$/.test(url) ? url : `${url.replace(/\/$/, '')}/v1`;
}

function hasCredentials(provider: Provider, env: EnvLayer): boolean {
  if (provider === 'ollama') return ollamaUrl(env) !== null;
  if (provider === 'custom') return first(env, ['OPENAI_COMPATIBLE_BASE_URL']) !== null;
  const keys = KEYS[provider];
  return keys ? first(env, keys) !== null : false;
}

/** What the AI assistant takes from the runtime environment. */
export function assistantSettings(env: EnvLayer): AssistantSettings {
  const named = env.QUILLMOR_ASSISTANT_PROVIDER?.toLowerCase() as Provider | undefined;
  const provider = named && PROVIDERS.includes(named) ? named : (PROVIDERS.find((p) => hasCredentials(p, env)) ?? null);
  const ownModel = provider && MODELS[provider] ? env[MODELS[provider] as string] : undefined;
  return {
    provider,
    model: first(env, ['QUILLMOR_ASSISTANT_MODEL']) ?? ownModel ?? null,
    apiKey: provider && KEYS[provider] ? first(env, KEYS[provider] as string[]) : null,
    ollamaUrl: ollamaUrl(env),
    compatible: {
      baseUrl: first(env, ['OPENAI_COMPATIBLE_BASE_URL']),
      apiKey: first(env, ['OPENAI_COMPATIBLE_API_KEY']),
      model: first(env, ['OPENAI_COMPATIBLE_MODEL']),
    },
    webSearchKey: first(env, ['TAVILY_API_KEY']),
    toolSearchKey: first(env, ['JEV_API_KEY']),
  };
}

/** Tests only. */
export function resetOsEnvironment(): void {
  osEnv = {};
  shared = null;
  runtimeEnv = null;
}
