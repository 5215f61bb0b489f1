// The desktop settings the plugin manager keeps: the further plugin folders
// and which plugins the user turned on or off.
export const DESKTOP_SETTINGS_KEY = 'quillmor.desktopSettings';

export interface DesktopSettings {
  additionalPluginDirectories: string[];
  /** Plugin id to the user's choice; a plugin without one follows the policy's defaultActive. */
  pluginActive: Record<string, boolean>;
}

type Listener = (settings: DesktopSettings) => void;
const listeners = new Set<Listener>();

export function desktopSettings(): DesktopSettings {
  try {
    const value = JSON.parse(localStorage.getItem(DESKTOP_SETTINGS_KEY) ?? '{}') as Partial<DesktopSettings>;
    return {
      additionalPluginDirectories: Array.isArray(value.additionalPluginDirectories)
        ? value.additionalPluginDirectories.filter((d): d is string => typeof d === 'string')
        : [],
      pluginActive: typeof value.pluginActive === 'object' && value.pluginActive !== null ? value.pluginActive : {},
    };
  } catch {
    return { additionalPluginDirectories: [], pluginActive: {} };
  }
}

export function updateDesktopSettings(change: Partial<DesktopSettings>): DesktopSettings {
  const next = { ...desktopSettings(), ...change };
  localStorage.setItem(DESKTOP_SETTINGS_KEY, JSON.stringify(next));
  for (const listener of listeners) listener(next);
  return next;
}

export function onDesktopSettingsChange(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
