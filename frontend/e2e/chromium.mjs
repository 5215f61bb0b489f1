// Debian's Chromium, headless, with a throw-away profile, as the web tests use it.
import { mkdtemp, rm } from 'node:fs/promises';
import { after, before } from 'node:test';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { serveFolder } from './staticServer.mjs';

/** Answers the browser context and a function that closes it and removes its profile. */
export async function launchChromium() {
  const userDataDir = await mkdtemp(join(tmpdir(), 'quillmor-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  // The first page of a fresh browser compiles the map's WebGL shaders in
  // software; on a loaded test machine that alone has taken over 30 s.
  context.setDefaultTimeout(120_000);
  return {
    context,
    close: async () => {
      await context.close();
      await rm(userDataDir, { recursive: true, force: true });
    },
  };
}

/**
 * The built page served on loopback and a browser to open it, for the tests
 * of one file: `site.server` and `site.context` exist while its tests run.
 */
export function webSite(dist) {
  const site = { server: null, context: null };
  let browser;
  before(async () => {
    site.server = await serveFolder(dist);
    browser = await launchChromium();
    site.context = browser.context;
  });
  after(async () => {
    await browser?.close();
    await site.server?.close();
  });
  return site;
}
