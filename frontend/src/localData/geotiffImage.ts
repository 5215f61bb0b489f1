// A GeoTIFF drawn as a picture on the map: its pixels become an image (the
// first three bands as colour, or one band stretched to grey), placed by the
// corners of its bounding box. Rasters in longitude and latitude (EPSG:4326)
// and in Web Mercator (EPSG:3857) can be placed.

import { fromArrayBuffer } from 'geotiff';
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

/** The picture and its corners; the picture as a PNG blob. */
export async function geotiffImage(buffer: ArrayBuffer): Promise<{ png: Blob; coordinates: ImageDisplay['coordinates'] }> {
  const tiff = await fromArrayBuffer(buffer);
  const image = await tiff.getImage();
  const geoKeys = image.getGeoKeys() as Record<string, number> | null;
  const epsg = geoKeys?.ProjectedCSTypeGeoKey ?? geoKeys?.GeographicTypeGeoKey ?? 4326;
  if (epsg !== 4326 && epsg !== 3857) throw new Error(`Unsupported raster projection EPSG:${epsg}.`);
  const [minX, minY, maxX, maxY] = image.getBoundingBox();
  const toLonLat = epsg === 3857 ? mercatorToLonLat : (x: number, y: number): [number, number] => [x, y];

  const scale = Math.min(1, MAX_SIDE / Math.max(image.getWidth(), image.getHeight()));
  const width = Math.max(1, Math.round(image.getWidth() * scale));
  const height = Math.max(1, Math.round(image.getHeight() * scale));
  const bands = image.getSamplesPerPixel();
  const noData = image.getGDALNoData();
  const rasters = (await image.readRasters({ width, height })) as unknown as ArrayLike<number>[];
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
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d');
  if (!context) throw new Error('The raster could not be drawn.');
  context.putImageData(new ImageData(rgba, width, height), 0, 0);
  const png = await new Promise<Blob>((resolve, reject) =>
    canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error('The raster could not be drawn.'))), 'image/png'),
  );
  return {
    png,
    coordinates: [toLonLat(minX, maxY), toLonLat(maxX, maxY), toLonLat(maxX, minY), toLonLat(minX, minY)],
  };
}

/** An image display for a GeoTIFF's bytes. */
export async function geotiffDisplay(buffer: ArrayBuffer): Promise<ImageDisplay> {
  const { png, coordinates } = await geotiffImage(buffer);
  return { kind: 'image', url: URL.createObjectURL(png), coordinates };
}
