// The page's vector readers against GDAL (the table is src/testing/gdalTable):
// each file is read through the page as a browser hands files over, and by
// path in the shell through the program's real commands (the headless
// program answers every invoke, refusals included), and every feature is
// compared with what ogr2ogr reads back from the same file. Needs gdal-bin and
// the built quillmor-invoke. The same table runs in Chromium in
// gdalReference.chromium.gdal-test.ts.
import { File as NodeFile } from 'node:buffer';
import { readFileSync } from 'node:fs';
import { basename } from 'node:path';
import type { Feature } from 'geojson';
import { afterAll, beforeAll, describe, it, vi } from 'vitest';
import { installFakeShell } from '../testing/fakeShell';
import {
  checkLargeGeoJson,
  checkRow,
  LARGE_SAMPLE,
  makeSources,
  removeSources,
  TABLE,
  type PageLayer,
  type PageReader,
  type Written,
} from '../testing/gdalTable';
import { invokeProgram, startNativeCommands, type NativeCommands } from '../testing/nativeCommands';
import { loadVectorFromFiles, loadVectorLayersFromPath } from './vectorFile';

// Node's sql.js reads its WebAssembly from the package folder.
vi.mock('../sqlite/sqlJs', () => import('../testing/nodeSqlJs'));

let native: NativeCommands;
let work = '';

/** The shell's internals object over the program's real commands. */
function shellOverNative() {
  const shell = installFakeShell();
  shell.internals.invoke.mockImplementation(async (command: string, args?: unknown) => native.invoke(command, args));
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

async function readInBrowser(written: Written): Promise<PageLayer[]> {
  const files = written.files.map((path) => new NodeFile([readFileSync(path)], basename(path)) as unknown as File);
  const loaded = (await loadVectorFromFiles(files)).filter((l) => l.fileName === basename(written.file));
  return loaded.map((l) => ({ table: l.table, features: l.data?.features, ...(l.data ? {} : { error: messageOf(l.error) }) }));
}

/** The user picks `picked` in the open dialog, and the page reads the file by path. */
async function readByPath(written: Written, picked: string[]): Promise<PageLayer[]> {
  shellOverNative();
  try {
    await native.pick(picked);
    await native.invoke('plugin:dialog|open', { options: { multiple: true } });
    const layers = await loadVectorLayersFromPath(written.file);
    return layers.map((l) => ({ table: l.table, features: l.data?.features, ...(l.data ? {} : { error: messageOf(l.error) }) }));
  } catch (error) {
    return [{ error: messageOf(error) }];
  } finally {
    vi.unstubAllGlobals();
  }
}

const read: PageReader = (mode, written, picked) => (mode === 'browser' ? readInBrowser(written) : readByPath(written, picked));

beforeAll(() => {
  const program = invokeProgram();
  if (!program) throw new Error("The GDAL table reads through the program's commands: build quillmor-invoke first (or set QUILLMOR_INVOKE).");
  native = startNativeCommands(program);
  work = makeSources();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'debug').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
});

afterAll(async () => {
  await native?.close();
  removeSources();
});

describe('the page reads what GDAL writes (jsdom)', () => {
  it.each(TABLE.map((row) => [row.name, row] as const))('%s', (_name, row) => checkRow(row, work, read));

  it('reads a GeoJSON file of more than 100 MiB with the text reader', () =>
    checkLargeGeoJson(async (mode, path) => {
      const layers = await read(mode, { file: path, files: [path] }, [path]);
      return layers.map((l) => ({ error: l.error, count: l.features?.length, sample: LARGE_SAMPLE.map((i) => l.features?.[i] as Feature) }));
    }), 240_000);
});
