// @vitest-environment node
// The GDAL table (src/testing/gdalTable) in Debian's Chromium: the page's
// readers, bundled as they are, read each file as a browser hands files over
// and by path through the program's real commands, so that a difference
// between engines (text decoders for code pages, XML parsing) shows here
// when jsdom hides it.
import { createReadStream } from 'node:fs';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { basename, join, normalize, resolve, sep } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { build } from 'vite';
import { afterAll, beforeAll, describe, it } from 'vitest';
import { checkLargeGeoJson, checkRow, LARGE_SAMPLE, makeSources, removeSources, TABLE, type PageReader } from '../testing/gdalTable';
import { invokeProgram, startNativeCommands, type NativeCommands } from '../testing/nativeCommands';

let native: NativeCommands;
let work = '';
let bundle = '';
let profile = '';
let server: Server;
let base = '';
let context: BrowserContext;
let page: Page;

// Answers too large to hand over through the browser's protocol, fetched by the page instead.
const stashed = new Map<string, { body: Buffer | string; type: string }>();
let nextStash = 1;

function stash(body: Buffer | string, type: string): string {
  const key = `/answers/${nextStash++}`;
  stashed.set(key, { body, type });
  return `${base}${key}`;
}

/** The bundle, the table's files (under the work folder only) and stashed answers, on loopback. */
function serve(): Promise<void> {
  server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://localhost').pathname);
    const answer = stashed.get(path);
    if (answer) {
      stashed.delete(path);
      response.writeHead(200, { 'Content-Type': answer.type });
      response.end(answer.body);
      return;
    }
    const file = path.startsWith('/files/') ? normalize(path.slice('/files'.length)) : normalize(join(bundle, path));
    const under = path.startsWith('/files/') ? work : bundle;
    if (!file.startsWith(under + sep)) {
      response.writeHead(404).end();
      return;
    }
    const type = file.endsWith('.js') ? 'text/javascript' : file.endsWith('.html') ? 'text/html' : 'application/octet-stream';
    response.writeHead(200, { 'Content-Type': type });
    createReadStream(file).on('error', () => response.destroy()).pipe(response);
  });
  return new Promise((done) =>
    server.listen(0, '127.0.0.1', () => {
      base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
      done();
    }),
  );
}

/** The page's readers bundled by Vite, as the build bundles them for the shell. */
async function bundleReaders() {
  bundle = await mkdtemp(join(tmpdir(), 'quillmor-reader-page-'));
  const root = resolve(__dirname, '../..');
  await build({
    root,
    configFile: false,
    logLevel: 'error',
    define: { 'process.env.NODE_ENV': '"production"' },
    build: {
      outDir: bundle,
      emptyOutDir: false,
      target: 'es2022',
      minify: false,
      lib: { entry: resolve(root, 'src/testing/readerPage.ts'), formats: ['es'], fileName: 'readers' },
    },
  });
  await writeFile(join(bundle, 'index.html'), '<!doctype html><meta charset="utf-8"><script type="module" src="./readers.js"></script>');
}

beforeAll(async () => {
  const program = invokeProgram();
  if (!program) throw new Error("The GDAL table reads through the program's commands: build quillmor-invoke first (or set QUILLMOR_INVOKE).");
  native = startNativeCommands(program);
  work = makeSources();
  await bundleReaders();
  await serve();
  profile = await mkdtemp(join(tmpdir(), 'quillmor-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  page = await context.newPage();
  await page.exposeFunction('quillmorNative', async (command: string, args: unknown) => {
    try {
      const answer = await native.invoke(command, args);
      if (answer instanceof ArrayBuffer) return { url: stash(Buffer.from(answer), 'application/octet-stream'), kind: 'bytes' };
      const text = JSON.stringify(answer ?? null);
      return text.length > 1 << 20 ? { url: stash(text, 'application/json'), kind: 'json' } : { value: answer };
    } catch (error) {
      return { error: String(error) };
    }
  });
  await page.goto(`${base}/index.html`);
  await page.waitForFunction(() => 'readerPage' in window);
}, 180_000);

afterAll(async () => {
  await context?.close();
  await native?.close();
  await new Promise((done) => (server ? server.close(done) : done(undefined)));
  for (const folder of [bundle, profile]) if (folder) await rm(folder, { recursive: true, force: true });
  removeSources();
});

function readIn(sample?: number[]): PageReader {
  return async (mode, written, picked) => {
    if (mode === 'browser') {
      const files = written.files.map((path) => ({ url: `${base}/files${path}`, name: basename(path) }));
      return page.evaluate(([f, main, s]) => window.readerPage.readFiles(f, main, s), [files, basename(written.file), sample] as const);
    }
    await native.pick(picked);
    await native.invoke('plugin:dialog|open', { options: { multiple: true } });
    return page.evaluate(([path, s]) => window.readerPage.readPath(path, s), [written.file, sample] as const);
  };
}

describe('the page reads what GDAL writes (Chromium)', () => {
  it.each(TABLE.map((row) => [row.name, row] as const))('%s', (_name, row) => checkRow(row, work, readIn()));

  it('reads a GeoJSON file of more than 100 MiB with the text reader', () =>
    checkLargeGeoJson(async (mode, path) => {
      const layers = await readIn(LARGE_SAMPLE)(mode, { file: path, files: [path] }, [path]);
      return layers.map((l) => ({ error: l.error, count: (l as { count?: number }).count, sample: l.features }));
    }), 240_000);
});
