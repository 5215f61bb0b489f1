// The recent projects (newest first) and the start-up setting, both kept in
// the page's local storage.

import { readLocal, writeLocal } from '../credentials/localStore';

export interface RecentProject {
  path: string;
  name: string;
  /** Milliseconds since 1970. */
  openedAt: number;
}

export const RECENT_PROJECTS_KEY = 'quillmor.recentProjects';
export const STARTUP_SETTING_KEY = 'quillmor.startupProject';
export const MAX_RECENT_PROJECTS = 10;

const isRecent = (value: unknown): value is RecentProject => {
  const v = value as Partial<RecentProject> | null;
  return !!v && typeof v.path === 'string' && v.path !== '' && typeof v.name === 'string' && typeof v.openedAt === 'number';
};

/** `entry` on top; an older entry of the same path goes; at most MAX_RECENT_PROJECTS are kept. */
export function withRecent(list: readonly RecentProject[], entry: RecentProject): RecentProject[] {
  return [entry, ...list.filter((item) => item.path !== entry.path)].slice(0, MAX_RECENT_PROJECTS);
}

export function withoutRecent(list: readonly RecentProject[], path: string): RecentProject[] {
  return list.filter((item) => item.path !== path);
}

/** The stored list; a damaged one reads as empty, damaged entries are left out. */
export function readRecentProjects(): RecentProject[] {
  try {
    const value = JSON.parse(readLocal(RECENT_PROJECTS_KEY) ?? '[]') as unknown;
    return Array.isArray(value) ? value.filter(isRecent).slice(0, MAX_RECENT_PROJECTS) : [];
  } catch {
    return [];
  }
}

function store(list: RecentProject[]): RecentProject[] {
  try {
    writeLocal(RECENT_PROJECTS_KEY, JSON.stringify(list));
  } catch (error) {
    console.warn('[Quillmor] Could not keep the recent projects:', error);
  }
  return list;
}

export function rememberRecentProject(path: string, name: string, now = Date.now()): RecentProject[] {
  return store(withRecent(readRecentProjects(), { path, name, openedAt: now }));
}

export function forgetRecentProject(path: string): RecentProject[] {
  return store(withoutRecent(readRecentProjects(), path));
}

/** "default": the default workspace; "last": the newest recent local project; "specific": `path`. */
export interface StartupSetting {
  mode: 'default' | 'last' | 'specific';
  path: string;
  name: string;
}

export const DEFAULT_STARTUP: StartupSetting = { mode: 'default', path: '', name: '' };

export function readStartupSetting(): StartupSetting {
  try {
    const value = JSON.parse(readLocal(STARTUP_SETTING_KEY) ?? 'null') as Partial<StartupSetting> | null;
    if (!value || typeof value !== 'object') return DEFAULT_STARTUP;
    const mode = value.mode === 'last' || value.mode === 'specific' ? value.mode : 'default';
    return {
      mode,
      path: typeof value.path === 'string' ? value.path : '',
      name: typeof value.name === 'string' ? value.name : '',
    };
  } catch {
    return DEFAULT_STARTUP;
  }
}

export function writeStartupSetting(setting: StartupSetting): void {
  writeLocal(STARTUP_SETTING_KEY, JSON.stringify(setting));
}

const isUrl = (path: string) => /^https?:\/\//i.test(path);

/** The project the start-up setting names, if any. */
export function startupProjectPath(setting: StartupSetting, recent: readonly RecentProject[]): string | null {
  if (setting.mode === 'default') return null;
  if (setting.mode === 'specific') return setting.path || null;
  return recent.find((item) => !isUrl(item.path))?.path ?? null;
}

/**
 * A project that no longer exists leaves the recent projects, and a
 * "specific" start-up setting that names it goes back to its defaults.
 */
export function forgetGoneProject(path: string): void {
  forgetRecentProject(path);
  const setting = readStartupSetting();
  if (setting.mode === 'specific' && setting.path === path) {
    try {
      writeStartupSetting(DEFAULT_STARTUP);
    } catch (error) {
      console.warn('[Quillmor] Could not reset the start-up setting:', error);
    }
  }
}
