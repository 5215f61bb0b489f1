// The shell's native open dialog (the dialog plugin), for picking local files by path.

import { invoke } from './bridge';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

/** The picked paths; an empty list when the user cancelled. The dialog opens at `defaultPath` when given. */
export async function pickPaths(filters: DialogFilter[], multiple: boolean, defaultPath?: string): Promise<string[]> {
  const answer = await invoke<string | string[] | null>('plugin:dialog|open', {
    options: { multiple, directory: false, filters, ...(defaultPath ? { defaultPath } : {}) },
  });
  if (answer === null || answer === undefined) return [];
  return Array.isArray(answer) ? answer : [answer];
}
