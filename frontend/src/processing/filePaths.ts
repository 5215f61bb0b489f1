// The file a form works on and where its result is saved, chosen through the
// shell's own dialogs (which also let the page read what was chosen).

import { invoke } from '../native/bridge';
import { pickPaths } from '../native/openDialog';

export const baseName = (path: string) => path.split(/[\\/]/).pop() ?? path;
export const stemOf = (path: string) => baseName(path).replace(/\.[^.]*$/, '');

/** One picked file, or null when the person cancelled. */
export async function pickOneFile(kind: string, extensions: string[]): Promise<string | null> {
  const [path] = await pickPaths([{ name: kind, extensions }], false);
  return path ?? null;
}

/** Where to save a result of `label` ending in `extension`, or null when the person cancelled. */
export function chooseSavePath(stem: string, label: string, extension: string): Promise<string | null> {
  return invoke<string | null>('plugin:dialog|save', {
    options: { defaultPath: `${stem}.${extension}`, filters: [{ name: label, extensions: [extension] }] },
  });
}
