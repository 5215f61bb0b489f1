// The Web source of Add data in a plain browser: XYZ (through TileJSON), WMS
// and GeoJSON layers from a loopback data server.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';
import { webSite } from './chromium.mjs';

const dist = join(dirname(fileURLToPath(import.meta.url)), '..', 'dist');
const outputDir = process.env.QUILLMOR_TEST_OUTPUT ?? join(tmpdir(), 'quillmor-frontend-web');
const site = webSite(dist);

function crc32(bytes) {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k += 1) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

/** A small opaque PNG of one colour. */
function png(size, [r, g, b]) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc32(body), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: size }, () => [r, g, b]).flat())]);
  const pixels = deflateSync(Buffer.concat(Array.from({ length: size }, () => row)));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header), chunk('IDAT', pixels), chunk('IEND', Buffer.alloc(0))]);
}

const harbours = {
  type: 'FeatureCollection',
  features: [{ type: 'Feature', properties: {}, geometry: { type: 'Point', coordinates: [-9.14, 38.72] } }],
};

let data;
before(async () => {
  const requests = [];
  const server = createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    requests.push(url);
    const send = (type, body) => {
      response.writeHead(200, { 'Content-Type': type, 'Access-Control-Allow-Origin': '*' });
      response.end(body);
    };
    if (url.pathname === '/harbours.geojson') return send('application/geo+json', JSON.stringify(harbours));
    if (url.pathname === '/tiles.json')
      return send('application/json', JSON.stringify({ tilejson: '3.0.0', tiles: [`${data.origin}/tiles/{z}/{x}/{y}.png`] }));
    if (url.pathname.startsWith('/tiles/')) return send('image/png', png(16, [214, 99, 58]));
    if (url.pathname === '/wms') return send('image/png', png(16, [91, 108, 201]));
    response.writeHead(404, { 'Access-Control-Allow-Origin': '*' }).end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  data = { origin: `http://127.0.0.1:${server.address().port}`, requests, close: () => new Promise((r) => server.close(r)) };
});
after(() => data?.close());

async function addFromWeb(page, kind, fields) {
  await page.getByRole('button', { name: 'Add data' }).click();
  await page.getByRole('tab', { name: 'Web', exact: true }).click();
  await page.getByRole('radio', { name: kind }).check();
  for (const [label, value] of Object.entries(fields)) await page.getByLabel(label, { exact: true }).fill(value);
  await page.getByRole('button', { name: 'Add layer' }).click();
}

test('a person adds XYZ, WMS and GeoJSON layers from web addresses', async () => {
  const page = await site.context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('request', (request) => {
    const url = request.url();
    if (![site.server.origin, data.origin].some((o) => url.startsWith(o)) && !/^(data|blob):/.test(url))
      problems.push(`outside request: ${url}`);
  });
  await page.goto(`${site.server.origin}/index.html`);
  await page.locator('.map[data-map-state="ready"] canvas.maplibregl-canvas').waitFor();

  await addFromWeb(page, 'XYZ or TileJSON', { Address: `${data.origin}/tiles.json` });
  await page.getByRole('checkbox', { name: 'Show tiles' }).waitFor();
  for (let i = 0; i < 100 && !data.requests.some((u) => /^\/tiles\/\d+\/\d+\/\d+\.png$/.test(u.pathname)); i += 1)
    await page.waitForTimeout(50);
  assert.ok(data.requests.some((u) => /^\/tiles\/\d+\/\d+\/\d+\.png$/.test(u.pathname)), 'the map asked for XYZ tiles');

  await addFromWeb(page, 'WMS', { 'Service address': `${data.origin}/wms`, 'WMS layers': 'roads' });
  await page.getByRole('checkbox', { name: 'Show roads' }).waitFor();
  for (let i = 0; i < 100 && !data.requests.some((u) => u.pathname === '/wms'); i += 1) await page.waitForTimeout(50);
  const getMap = data.requests.find((u) => u.pathname === '/wms');
  assert.ok(getMap, 'the map asked for a WMS image');
  assert.equal(getMap.searchParams.get('REQUEST'), 'GetMap');
  assert.equal(getMap.searchParams.get('LAYERS'), 'roads');
  assert.match(getMap.searchParams.get('BBOX'), /^-?[\d.]+,-?[\d.]+,-?[\d.]+,-?[\d.]+$/);

  await addFromWeb(page, 'GeoJSON', { Address: `${data.origin}/harbours.geojson` });
  await page.getByRole('checkbox', { name: 'Show harbours' }).waitFor();

  await page.waitForTimeout(1000);
  await mkdir(outputDir, { recursive: true });
  await page.screenshot({ path: join(outputDir, 'web-sources.png') });
  assert.deepEqual(problems, []);
});
