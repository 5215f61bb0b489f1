// The picture of a GeoTIFF with overviews, read from its reduced level,
// against gdal_translate's reduced picture of the same file. Needs gdal-bin.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fromArrayBuffer } from 'geotiff';
import { afterAll, expect, it } from 'vitest';
import { geotiffPixels } from './geotiffImage';

const folder = mkdtempSync(join(tmpdir(), 'quillmor-geotiff-'));
afterAll(() => rmSync(folder, { recursive: true, force: true }));

const gdal = (tool: string, ...args: string[]) => execFileSync(tool, args, { stdio: ['ignore', 'pipe', 'pipe'] });

// 4,200 by 2,200 pixels in three bands: smooth colour fields with a fine
// checker, which an overview averages and a full-resolution read samples.
function picture(path: string, width: number, height: number) {
  const header = Buffer.from(`P6\n${width} ${height}\n255\n`);
  const pixels = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = (y * width + x) * 3;
      const checker = (x + y) % 2 ? 6 : -6;
      pixels[at] = 30 + Math.round((200 * x) / width) + checker;
      pixels[at + 1] = 40 + Math.round((180 * y) / height) + checker;
      pixels[at + 2] = 128 + Math.round(90 * Math.sin(x / 300 + y / 200));
    }
  }
  writeFileSync(path, Buffer.concat([header, pixels]));
}

it('draws a GeoTIFF with overviews from its reduced level, as gdal_translate reduces it', async () => {
  const source = join(folder, 'picture.ppm');
  const tiff = join(folder, 'picture.tif');
  picture(source, 4200, 2200);
  gdal('gdal_translate', '-q', '-of', 'GTiff', '-co', 'TILED=YES', '-co', 'COMPRESS=DEFLATE', '-a_srs', 'EPSG:4326',
    '-a_ullr', '8', '48', '12.2', '45.8', source, tiff);
  gdal('gdaladdo', '-q', '-r', 'average', tiff, '2', '4');
  const bytes = readFileSync(tiff);
  const drawn = await geotiffPixels(await fromArrayBuffer(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length)));

  // The picture is 2,048 pixels wide: the 2,100-pixel overview is read, not the full image.
  expect([drawn.width, drawn.height, drawn.reduced]).toEqual([2048, 1073, true]);
  expect(drawn.coordinates).toEqual([[8, 48], [12.2, 48], [12.2, 45.8], [8, 45.8]]);

  // gdal_translate's picture of the same size, its bands pixel by pixel.
  const reference = join(folder, 'reference.raw');
  gdal('gdal_translate', '-q', '-of', 'ENVI', '-co', 'INTERLEAVE=BIP', '-outsize', '2048', '1073', tiff, reference);
  const expected = readFileSync(reference);
  const plane = drawn.width * drawn.height;
  let total = 0;
  let worst = 0;
  let transparent = 0;
  for (let i = 0; i < plane; i++) {
    for (let band = 0; band < 3; band++) {
      const difference = Math.abs(drawn.rgba[i * 4 + band] - expected[i * 3 + band]);
      total += difference;
      worst = Math.max(worst, difference);
    }
    if (drawn.rgba[i * 4 + 3] !== 255) transparent++;
  }
  expect(transparent).toBe(0);
  // Both sample the same overview; they may pick neighbouring pixels of it.
  expect(total / (plane * 3)).toBeLessThan(1.5);
  expect(worst).toBeLessThan(20);
}, 120_000);
