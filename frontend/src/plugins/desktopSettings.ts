// The desktop settings the plugin manager keeps: the further plugin folders
// and which plugins the user turned on or off. The record is shared with the
// rest of the desktop settings (tokens, S3 connections), whose store keeps
// every field it does not know.
import {
  desktopSettings as sharedSettings,
  subscribeDesktopSettings,
  updateDesktopSettings as updateShared,
} from '../credentials/desktopSettings';

export const DESKTOP_SETTINGS_KEY = 'quillmor.desktopSettings';

export interface DesktopSettings {
  additionalPluginDirectories: string[];
  /** Plugin id to the user's choice; a plugin without one follows the policy's defaultActive. */
  pluginActive: Record<string, boolean>;
}


export function desktopSettings(): DesktopSettings {
  const value = sharedSettings();
  const directories = value.additionalPluginDirectories;
  const active = value.pluginActive;
  return {
    additionalPluginDirectories: Array.isArray(directories) ? directories.filter((d): d is string => typeof d === 'string') : [],
    pluginActive: typeof active === 'object' && active !== null && !Array.isArray(active) ? (active as Record<string, boolean>) : {},
  };
}

export function updateDesktopSettings(change: Partial<DesktopSettings>): DesktopSettings {
  updateShared((current) => ({ ...current, ...change }));
  return desktopSettings();
}

export function onDesktopSettingsChange(listener: (settings: DesktopSettings) => void): () => void {
  return subscribeDesktopSettings(() => listener(desktopSettings()));
}
