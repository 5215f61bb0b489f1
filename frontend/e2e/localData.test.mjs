// Local data added through the Add data dialog of the page running as a plain
// web site (file inputs; the desktop shell's dialogs and commands are tested
// natively): vector files of each kind, MBTiles tile sets read in the page and
// a GeoTIFF appear as layers and are drawn on the map.
import assert from 'node:assert/strict';
import { mkdir, readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';
import { webSite } from './chromium.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, '..', 'dist');
const fixtures = join(here, '..', '..', 'tests', 'fixtures', 'local-data');
const outputDir = process.env.QUILLMOR_TEST_OUTPUT ?? join(tmpdir(), 'quillmor-frontend-web');

const site = webSite(dist);

/** The RGB pixels of a PNG screenshot (8-bit RGB or RGBA, not interlaced). */
function decodePng(png) {
  let offset = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const type = png.toString('latin1', offset + 4, offset + 8);
    const body = png.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === 'IDAT') data.push(body);
    offset += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const value = raw[y * (stride + 1) + 1 + x];
      const left = x >= channels ? pixels[y * stride + x - channels] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const upLeft = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let predicted = 0;
      if (filter === 1) predicted = left;
      else if (filter === 2) predicted = up;
      else if (filter === 3) predicted = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - upLeft;
        const [pa, pb, pc] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - upLeft)];
        predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
      }
      pixels[y * stride + x] = (value + predicted) & 255;
    }
  }
  return (x, y) => {
    const at = Math.round(y) * stride + Math.round(x) * channels;
    return [pixels[at], pixels[at + 1], pixels[at + 2]];
  };
}

/** Where a longitude and latitude lie on the page, for the view the map last settled at. */
async function pagePoint(page, lon, lat) {
  const box = await page.locator('.map').boundingBox();
  const settled = JSON.parse((await page.locator('.map').getAttribute('data-map-view')) ?? '{"center":[10,25],"zoom":1.4}');
  const worldSize = 512 * 2 ** settled.zoom;
  const project = (lo, la) => [
    ((lo + 180) / 360) * worldSize,
    ((1 - Math.log(Math.tan(Math.PI / 4 + (la * Math.PI) / 360)) / Math.PI) / 2) * worldSize,
  ];
  const [cx, cy] = project(...settled.center);
  const [x, y] = project(lon, lat);
  return [box.x + box.width / 2 + (x - cx), box.y + box.height / 2 + (y - cy)];
}

async function colourAt(page, lon, lat, name) {
  // A change made before this call is drawn within two frames; then the map
  // settles once its tiles are in.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await page.locator('[data-map-idle="true"]').waitFor();
  const png = await page.screenshot({ path: join(outputDir, `${name}.png`) });
  const [x, y] = await pagePoint(page, lon, lat);
  return decodePng(png)(x, y);
}

const near = (colour, expected, tolerance = 30) => colour.every((c, i) => Math.abs(c - expected[i]) <= tolerance);
const RED_SQUARE = [200, 60, 30];

async function addFiles(page, tab, label, files) {
  await page.getByRole('button', { name: 'Add data' }).click();
  await page.getByRole('tab', { name: tab }).click();
  await page.getByLabel(label).setInputFiles(files);
}

const fixture = async (name, mimeType = 'application/octet-stream') => ({
  name,
  mimeType,
  buffer: await readFile(join(fixtures, name)),
});

test('vector files, MBTiles and a GeoTIFF added through the dialog appear on the map', async () => {
  await mkdir(outputDir, { recursive: true });
  const page = await site.context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (/Content Security Policy|Refused to/i.test(message.text())) problems.push(`refused: ${message.text()}`);
  });
  await page.goto(`${site.server.origin}/index.html`);
  await page.locator('.map[data-map-state="ready"] canvas.maplibregl-canvas').waitFor();

  // MBTiles, vector: the tab reads the file in the page and proposes its layers.
  await addFiles(page, 'MBTiles', 'MBTiles file', [await fixture('vector.mbtiles')]);
  await page.getByText('Vector tiles, format pbf').waitFor();
  assert.equal(await page.getByLabel('Source layers').inputValue(), 'places');
  assert.equal(await page.getByLabel('Layer name').inputValue(), 'Places');
  await page.getByRole('button', { name: 'Add layer' }).click();
  await page.getByRole('checkbox', { name: 'Show Places' }).waitFor();
  const ocean = await colourAt(page, 0, 0, 'local-data-1-vector-mbtiles');
  const triangle = await colourAt(page, 20, 6, 'local-data-1-vector-mbtiles');
  const land = await colourAt(page, 0, 12, 'local-data-1-vector-mbtiles');
  assert.ok(!near(triangle, land, 8), `the triangle is drawn: ${triangle} vs land ${land}`);
  await page.getByRole('checkbox', { name: 'Show Places' }).uncheck();

  // MBTiles, raster.
  await addFiles(page, 'MBTiles', 'MBTiles file', [await fixture('raster.mbtiles')]);
  await page.getByText('Raster tiles, format png').waitFor();
  await page.getByRole('button', { name: 'Add layer' }).click();
  await page.getByRole('checkbox', { name: 'Show Red square' }).waitFor();
  const rasterTiles = await colourAt(page, 0, 0, 'local-data-2-raster-mbtiles');
  assert.ok(near(rasterTiles, RED_SQUARE), `raster tiles drawn at 0,0: ${rasterTiles} (ocean ${ocean})`);
  await page.getByRole('checkbox', { name: 'Show Red square' }).uncheck();
  assert.ok(!near(await colourAt(page, 0, 0, 'local-data-3-hidden'), RED_SQUARE));

  // A GeoTIFF of the same square, drawn from its pixels.
  await addFiles(page, 'GeoTIFF', 'GeoTIFF files', [await fixture('raster.tif', 'image/tiff')]);
  await page.getByRole('checkbox', { name: 'Show raster' }).waitFor();
  const geotiff = await colourAt(page, 0, 0, 'local-data-4-geotiff');
  assert.ok(near(geotiff, RED_SQUARE), `GeoTIFF drawn at 0,0: ${geotiff}`);
  await page.getByRole('checkbox', { name: 'Show raster' }).uncheck();

  // Vector files of several kinds in one pick; the shapefile takes its side files.
  const csv = 'name,lat,lon\nOslo,59.91,10.75\nCairo,30.04,31.24\n';
  const kml =
    '<?xml version="1.0"?><kml xmlns="http://www.opengis.net/kml/2.2"><Document><Placemark><name>Route</name>' +
    '<LineString><coordinates>-20,-10 0,0 20,10</coordinates></LineString></Placemark></Document></kml>';
  await addFiles(page, 'Vector file', 'Vector files', [
    await fixture('places.geojson', 'application/geo+json'),
    await fixture('towns.shp'),
    await fixture('towns.dbf'),
    await fixture('towns.shx'),
    await fixture('towns.prj'),
    { name: 'capitals.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) },
    { name: 'route.kml', mimeType: 'application/vnd.google-earth.kml+xml', buffer: Buffer.from(kml) },
  ]);
  for (const name of ['places', 'towns', 'capitals', 'route']) {
    await page.getByRole('checkbox', { name: `Show ${name}` }).waitFor();
  }
  const geojsonTriangle = await colourAt(page, 20, 6, 'local-data-5-vector-files');
  assert.ok(!near(geojsonTriangle, land, 8), `the GeoJSON triangle is drawn: ${geojsonTriangle}`);
  assert.deepEqual(problems, []);
});

test('a GeoPackage, a FlatGeobuf and a GeoParquet file open through the vector file input', async () => {
  const formats = join(here, '..', '..', 'tests', 'fixtures', 'vector-formats');
  const page = await site.context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  await page.goto(`${site.server.origin}/index.html`);
  await page.locator('.map[data-map-state="ready"] canvas.maplibregl-canvas').waitFor();
  const file = async (source, name) => ({
    name,
    mimeType: 'application/octet-stream',
    buffer: await readFile(join(formats, source)),
  });
  await addFiles(page, 'Vector file', 'Vector files', [
    await file('places.gpkg', 'gpkg-places.gpkg'),
    await file('places.fgb', 'fgb-places.fgb'),
    await file('places.parquet', 'parquet-places.geoparquet'),
  ]);
  for (const name of ['gpkg-places', 'fgb-places', 'parquet-places']) {
    await page.getByRole('checkbox', { name: `Show ${name}` }).waitFor();
  }
  assert.equal(await page.getByText(/Could not convert this vector file/).count(), 0);
  assert.deepEqual(problems, []);
});
