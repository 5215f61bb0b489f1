// The interface profile: how much of the interface a user sees, from the
// deployment policy's "interface" section or else the admin profile. It is
// merged into the user's own interface-profile setting once per page.
import { invoke, isNativeShell } from '../native/bridge';
import { fetchOptionalResource, LEVELS, type DeploymentPolicy, type InterfaceLevel } from './deploymentPolicy';

export const INTERFACE_PROFILE_KEY = 'quillmor.interfaceProfile';

export interface InterfaceProfile {
  enabled: boolean;
  level: InterfaceLevel | null;
  locked: boolean;
  onboarded: boolean;
  hiddenDataSources: string[];
  hiddenPlugins: string[];
  hiddenMenus: string[];
  hiddenMenuItems: string[];
}

type HiddenList = 'hiddenDataSources' | 'hiddenPlugins' | 'hiddenMenus' | 'hiddenMenuItems';
const HIDDEN_LISTS: HiddenList[] = ['hiddenDataSources', 'hiddenPlugins', 'hiddenMenus', 'hiddenMenuItems'];

/** What each level hides when the profile does not list it. */
export const LEVEL_PRESETS: Record<InterfaceLevel, Record<HiddenList, string[]>> = {
  beginner: { hiddenDataSources: ['postgis', 'wcs'], hiddenPlugins: [], hiddenMenus: ['processing'], hiddenMenuItems: [] },
  intermediate: { hiddenDataSources: [], hiddenPlugins: [], hiddenMenus: [], hiddenMenuItems: [] },
  advanced: { hiddenDataSources: [], hiddenPlugins: [], hiddenMenus: [], hiddenMenuItems: [] },
};

function distinctTexts(value: unknown[]): string[] {
  const texts = value.filter((v): v is string => typeof v === 'string').map((v) => v.trim());
  return [...new Set(texts.filter((v) => v !== ''))];
}

export function buildInterfaceProfile(raw: Record<string, unknown>): InterfaceProfile {
  const level = LEVELS.includes(raw.level as InterfaceLevel) ? (raw.level as InterfaceLevel) : null;
  const profile: InterfaceProfile = {
    enabled: typeof raw.enabled === 'boolean' ? raw.enabled : true,
    level,
    locked: raw.lock === true,
    onboarded: true,
    hiddenDataSources: [],
    hiddenPlugins: [],
    hiddenMenus: [],
    hiddenMenuItems: [],
  };
  for (const name of HIDDEN_LISTS) {
    const member = raw[name];
    profile[name] = Array.isArray(member) ? distinctTexts(member) : level ? [...LEVEL_PRESETS[level][name]] : [];
  }
  return profile;
}

export function storedInterfaceProfile(): Partial<InterfaceProfile> {
  try {
    const value = JSON.parse(localStorage.getItem(INTERFACE_PROFILE_KEY) ?? 'null') as unknown;
    return typeof value === 'object' && value !== null ? (value as Partial<InterfaceProfile>) : {};
  } catch {
    return {};
  }
}

function store(profile: Partial<InterfaceProfile>): void {
  localStorage.setItem(INTERFACE_PROFILE_KEY, JSON.stringify(profile));
}

function objectOf(text: unknown): Record<string, unknown> | null {
  if (typeof text !== 'string') return null;
  try {
    const value = JSON.parse(text) as unknown;
    return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

async function adminProfile(): Promise<Record<string, unknown> | null> {
  if (isNativeShell()) {
    try {
      const answer = await invoke('read_admin_profile');
      if (answer !== null && answer !== undefined) return objectOf(answer);
    } catch {
      // The embedded placeholder is read instead.
    }
  }
  return objectOf(await fetchOptionalResource('/admin-profile.json'));
}

let checked = false;
let current: Partial<InterfaceProfile> = {};

/** The user's interface-profile setting once the administrator's profile is applied. */
export function currentInterfaceProfile(): Partial<InterfaceProfile> {
  return current;
}

/** Keeps the setting start-up arrived at, for the panels that read it later. */
export function setCurrentInterfaceProfile(setting: Partial<InterfaceProfile>): void {
  current = setting;
}

/** Applies the administrator's interface profile once per page; answers the resulting setting. */
export async function checkInterfaceProfile(policy: DeploymentPolicy | null): Promise<Partial<InterfaceProfile>> {
  if (checked) return storedInterfaceProfile();
  checked = true;
  const section = policy?.interface;
  const raw = section && Object.keys(section).length > 0 ? (section as Record<string, unknown>) : await adminProfile();
  let setting = storedInterfaceProfile();
  if (raw) setting = { ...setting, ...buildInterfaceProfile(raw) };
  else if (setting.locked) setting = { ...setting, locked: false };
  if (setting.enabled && setting.level) {
    setting.hiddenPlugins = [...new Set([...(setting.hiddenPlugins ?? []), ...LEVEL_PRESETS[setting.level].hiddenPlugins])];
  }
  store(setting);
  return setting;
}

/** Tests only: the next check runs again. */
export function resetInterfaceProfileCheck(): void {
  checked = false;
}
