import { afterEach, describe, expect, it, vi } from 'vitest';
import { currentNotifications, dismiss } from '../notifications/store';
import { installFakeShell } from '../testing/fakeShell';
import { addLocalFile, loadDroppedFiles, type DropSinks } from './droppedFiles';

afterEach(() => {
  for (const n of currentNotifications()) dismiss(n.id);
  vi.unstubAllGlobals();
});

const PROJECT = JSON.stringify({ format: 'quillmor-project', version: 2, name: 'Big', layers: [] });
// What Save wrote for a project of 120,000 points (indented), and just over the shell's own read limit.
const SAVED_SIZE = 44_900_000;
const OVER_READ_LIMIT = 1_073_741_825;

/** Each way a project file on this computer reaches the page, by its size; answers the text opened or the failure. */
const routes: Record<string, (size: number) => Promise<string>> = {
  'by path (the Files panel, a drop in the shell)': async (size) => {
    installFakeShell({ 'plugin:fs|stat': () => ({ isFile: true, size }), 'plugin:fs|read_text_file': () => PROJECT });
    let opened = '';
    await addLocalFile('/maps/Big.quillmor', { addLayer: () => undefined, openProject: (text) => void (opened = text) });
    return opened;
  },
  'as a file a browser hands over (a drop in a browser)': async (size) => {
    for (const n of currentNotifications()) dismiss(n.id);
    const file = { name: 'Big.quillmor', size, text: async () => PROJECT } as unknown as File;
    let opened = '';
    const sinks: DropSinks = { addLayer: () => undefined, openProject: (text) => void (opened = text) };
    await loadDroppedFiles([file], sinks);
    const failure = currentNotifications().find((n) => n.level === 'error' || n.level === 'warning');
    if (failure) throw new Error(`${failure.message} ${failure.detail ?? ''}`);
    return opened;
  },
};

describe('a project file opened from this computer', () => {
  for (const [route, open] of Object.entries(routes)) {
    it(`opens what Save writes, and refuses a file over the read limit: ${route}`, async () => {
      await expect(open(SAVED_SIZE)).resolves.toBe(PROJECT);
      await expect(open(OVER_READ_LIMIT)).rejects.toThrow(`The file is ${OVER_READ_LIMIT} bytes, over the limit.`);
    });
  }
});
