// Runs the built page as a plain web site in Debian's Chromium.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { webSite } from './chromium.mjs';

const dist = join(dirname(fileURLToPath(import.meta.url)), '..', 'dist');
const outputDir = process.env.QUILLMOR_TEST_OUTPUT ?? join(tmpdir(), 'quillmor-frontend-web');

const harbours = {
  type: 'FeatureCollection',
  features: [
    { type: 'Feature', properties: {}, geometry: { type: 'Point', coordinates: [-9.14, 38.72] } },
    { type: 'Feature', properties: {}, geometry: { type: 'Point', coordinates: [18.42, -33.92] } },
    {
      type: 'Feature',
      properties: {},
      geometry: { type: 'Polygon', coordinates: [[[10, 0], [30, 0], [20, 20], [10, 0]]] },
    },
  ],
};

const site = webSite(dist);

/** Opens a page and collects what must not happen: script errors, refused content, outside requests. */
async function newPage() {
  const page = await site.context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (/Content Security Policy|Refused to/i.test(message.text())) problems.push(`refused: ${message.text()}`);
  });
  page.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith(site.server.origin) && !/^(data|blob):/.test(url)) problems.push(`outside request: ${url}`);
  });
  return { page, problems };
}

test('the page starts as a web site and shows the map workspace', async () => {
  const { page, problems } = await newPage();
  const adminProfileRequest = page.waitForRequest((r) => new URL(r.url()).pathname === '/admin-profile.json');
  await page.goto(`${site.server.origin}/index.html`);

  await page.locator('.map[data-map-state="ready"] canvas.maplibregl-canvas').waitFor();
  await adminProfileRequest;
  assert.equal(await page.locator('.startup-placeholder').count(), 0);
  assert.equal(await page.evaluate(() => '__QUILLMOR_INTERNALS__' in window), false);
  assert.ok(site.server.requests.includes('/deployment.json'));
  assert.ok(site.server.requests.includes('/admin-profile.json'));

  await page.getByRole('button', { name: 'Servers' }).click();
  // Nothing can be started here: the Start buttons are disabled under the note.
  await page.getByText('Local servers are available in Quillmor Desktop only.').waitFor();
  for (const server of ['processing', 'notebook'])
    assert.equal(await page.locator(`[data-server="${server}"]`).getByRole('button', { name: 'Start' }).isDisabled(), true);
  await page.getByRole('button', { name: 'Close the Servers panel' }).click();

  await page.getByRole('button', { name: 'Add data' }).click();
  await page.locator('input[type="file"]').setInputFiles({
    name: 'harbours.geojson',
    mimeType: 'application/geo+json',
    buffer: Buffer.from(JSON.stringify(harbours)),
  });
  await page.getByRole('checkbox', { name: 'Show harbours' }).waitFor();
  assert.equal(await page.locator('dialog[open]').count(), 0);

  // Give the map a moment to draw the new layer before the picture is taken.
  await page.waitForTimeout(1000);
  await mkdir(outputDir, { recursive: true });
  await page.screenshot({ path: join(outputDir, 'web-workspace.png') });
  assert.deepEqual(problems, []);
});

test('the sign-in relay without an opener tells the user to return to Quillmor', async () => {
  const { page, problems } = await newPage();
  await page.goto(`${site.server.origin}/oauth-callback.html?code=x`);

  await page.getByText('Signed in. Return to the Quillmor tab.').waitFor();
  assert.equal(new URL(page.url()).search, '');
  assert.deepEqual(problems, []);
});
