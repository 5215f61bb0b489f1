// A GeoTIFF drawn as a picture on the map: its pixels become an image (the
// first three bands as colour, or one band stretched to grey), placed by the
// corners of its bounding box. Rasters in longitude and latitude (EPSG:4326)
// and in Web Mercator (EPSG:3857) can be placed. The picture is at most
// 2048 pixels a side, so it is read from the file's smallest reduced-resolution
// level (overview) that is at least that large, when the file has one.

import { fromArrayBuffer, fromUrl, type GeoTIFF, type GeoTIFFImage } from 'geotiff';
import type { ImageDisplay } from '../layers/model';

const MAX_SIDE = 2048;
const EARTH_RADIUS = 6378137;

function mercatorToLonLat(x: number, y: number): [number, number] {
  return [(x / EARTH_RADIUS) * (180 / Math.PI), Math.atan(Math.sinh(y / EARTH_RADIUS)) * (180 / Math.PI)];
}

function stretch(values: ArrayLike<number>, noData: number | null): (v: number) => number {
  let min = Infinity;
  let max = -Infinity;
  for (let i = 0; i < values.length; i++) {
    const v = values[i];
    if (v === noData || !Number.isFinite(v)) continue;
    if (v < min) min = v;
    if (v > max) max = v;
  }
  const span = max > min ? max - min : 1;
  return (v) => Math.round(((v - min) / span) * 255);
}

/** What is drawn from a GeoTIFF: its size, its corners, and the image (full or reduced) its pixels come from. */
interface Plan {
  full: GeoTIFFImage;
  level: GeoTIFFImage;
  width: number;
  height: number;
  coordinates: ImageDisplay['coordinates'];
}

/** A reduced-resolution image of the file (an overview; not a mask) with the same bands as the full one. */
function isReducedLevel(image: GeoTIFFImage, full: GeoTIFFImage): boolean {
  return (
    image.fileDirectory.getValue('NewSubfileType') === 1 &&
    image.getSamplesPerPixel() === full.getSamplesPerPixel() &&
    image.getWidth() < full.getWidth() &&
    image.getHeight() < full.getHeight()
  );
}

async function planOf(tiff: GeoTIFF): Promise<Plan> {
  const full = await tiff.getImage();
  const geoKeys = full.getGeoKeys() as Record<string, number> | null;
  const epsg = geoKeys?.ProjectedCSTypeGeoKey ?? geoKeys?.GeographicTypeGeoKey ?? 4326;
  if (epsg !== 4326 && epsg !== 3857) throw new Error(`Unsupported raster projection EPSG:${epsg}.`);
  const [minX, minY, maxX, maxY] = full.getBoundingBox();
  const toLonLat = epsg === 3857 ? mercatorToLonLat : (x: number, y: number): [number, number] => [x, y];

  const scale = Math.min(1, MAX_SIDE / Math.max(full.getWidth(), full.getHeight()));
  const width = Math.max(1, Math.round(full.getWidth() * scale));
  const height = Math.max(1, Math.round(full.getHeight() * scale));
  let level = full;
  if (scale < 1) {
    const count = await tiff.getImageCount();
    for (let i = 1; i < count; i++) {
      const image = await tiff.getImage(i);
      if (!isReducedLevel(image, full) || image.getWidth() < width || image.getHeight() < height) continue;
      if (image.getWidth() < level.getWidth()) level = image;
    }
  }
  return {
    full,
    level,
    width,
    height,
    coordinates: [toLonLat(minX, maxY), toLonLat(maxX, maxY), toLonLat(maxX, minY), toLonLat(minX, minY)],
  };
}

/** A GeoTIFF's picture as RGBA pixels, with its corners and whether a reduced level was read. */
export interface GeotiffPixels {
  rgba: Uint8ClampedArray<ArrayBuffer>;
  width: number;
  height: number;
  coordinates: ImageDisplay['coordinates'];
  reduced: boolean;
}

async function pixelsOf({ full, level, width, height, coordinates }: Plan): Promise<GeotiffPixels> {
  const bands = full.getSamplesPerPixel();
  const noData = full.getGDALNoData();
  const rasters = (await level.readRasters({ width, height })) as unknown as ArrayLike<number>[];
  const rgba = new Uint8ClampedArray(width * height * 4);
  const colour = bands >= 3;
  const grey = colour ? null : stretch(rasters[0], noData);
  for (let i = 0; i < width * height; i++) {
    const first = rasters[0][i];
    if (colour) {
      rgba[i * 4] = first;
      rgba[i * 4 + 1] = rasters[1][i];
      rgba[i * 4 + 2] = rasters[2][i];
      rgba[i * 4 + 3] = bands >= 4 ? rasters[3][i] : 255;
    } else {
      const v = (grey as (v: number) => number)(first);
      rgba[i * 4] = rgba[i * 4 + 1] = rgba[i * 4 + 2] = v;
      rgba[i * 4 + 3] = 255;
    }
    if (noData !== null && first === noData) rgba[i * 4 + 3] = 0;
  }
  return { rgba, width, height, coordinates, reduced: level !== full };
}

/** The picture of a GeoTIFF, read from its smallest level that is large enough. */
export async function geotiffPixels(tiff: GeoTIFF): Promise<GeotiffPixels> {
  return pixelsOf(await planOf(tiff));
}

async function draw(plan: Plan): Promise<{ png: Blob; coordinates: ImageDisplay['coordinates'] }> {
  const { rgba, width, height, coordinates } = await pixelsOf(plan);
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d');
  if (!context) throw new Error('The raster could not be drawn.');
  context.putImageData(new ImageData(rgba, width, height), 0, 0);
  const png = await new Promise<Blob>((resolve, reject) =>
    canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error('The raster could not be drawn.'))), 'image/png'),
  );
  return { png, coordinates };
}

/** The picture and its corners; the picture as a PNG blob. */
export async function geotiffImage(buffer: ArrayBuffer): Promise<{ png: Blob; coordinates: ImageDisplay['coordinates'] }> {
  return draw(await planOf(await fromArrayBuffer(buffer)));
}

function displayOf({ png, coordinates }: { png: Blob; coordinates: ImageDisplay['coordinates'] }): ImageDisplay {
  return { kind: 'image', url: URL.createObjectURL(png), coordinates };
}

/** An image display for a GeoTIFF's bytes. */
export async function geotiffDisplay(buffer: ArrayBuffer): Promise<ImageDisplay> {
  return displayOf(await geotiffImage(buffer));
}

/**
 * An image display for a GeoTIFF at `url`, whose server answers range
 * requests: when the file has a reduced level to draw from, only its
 * directories and that level are read. Otherwise, or when the ranged read
 * fails, the whole file is read with `whole`, whose errors say why.
 */
export async function geotiffDisplayFromUrl(url: string, whole: () => Promise<ArrayBuffer>): Promise<ImageDisplay> {
  let plan: Plan | null = null;
  try {
    plan = await planOf(await fromUrl(url));
  } catch {
    plan = null;
  }
  if (plan && plan.level !== plan.full) {
    try {
      return displayOf(await draw(plan));
    } catch {
      // Read again from the whole file below.
    }
  }
  return geotiffDisplay(await whole());
}
