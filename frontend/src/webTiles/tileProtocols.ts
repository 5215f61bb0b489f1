// The map's "quillmor-xyz" and "quillmor-wms" tile protocols, registered once
// when the page runs in the shell: tiles are fetched natively (no cross-origin
// limits, under the native address guard) with the tile retry.
import type { AddProtocolAction } from 'maplibre-gl';
import { invoke, isNativeShell } from '../native/bridge';
import { bytesOf } from '../native/localFiles';
import { withTileRetry } from '../native/tileRetry';

export const XYZ_SCHEME = 'quillmor-xyz';
export const WMS_SCHEME = 'quillmor-wms';
const BBOX_PLACEHOLDER = '{bbox-epsg-3857}';
const EARTH_RADIUS = 6378137;

const isHttp = (url: string) => /^https?:\/\//i.test(url);

/** The tile address of an XYZ template, for the map. */
export function xyzTileUrl(template: string): string {
  return `${XYZ_SCHEME}://tile/{z}/{x}/{y}?url=${encodeURIComponent(template)}`;
}

/** The tile address of a WMS GetMap URL whose BBOX is "{bbox-epsg-3857}". */
export function wmsTileUrl(getMapUrl: string): string {
  if (getMapUrl.startsWith(`${WMS_SCHEME}://`)) return getMapUrl;
  if (!isHttp(getMapUrl)) throw new Error('Invalid WMS tile URL.');
  const encoded = getMapUrl.split(BBOX_PLACEHOLDER).map(encodeURIComponent).join(BBOX_PLACEHOLDER);
  return `${WMS_SCHEME}://tile?url=${encoded}`;
}

/** The "url" parameter of a protocol address, decoded. */
function urlParameter(address: string): string | null {
  const at = address.indexOf('?');
  if (at < 0) return null;
  for (const pair of address.slice(at + 1).split('&')) {
    if (pair.startsWith('url=')) return decodeURIComponent(pair.slice(4));
  }
  return null;
}

/** The tile's own address, from a "quillmor-xyz" one. */
export function xyzTileSource(address: string): string {
  const template = urlParameter(address);
  const path = address.slice(`${XYZ_SCHEME}://tile`.length).split('?')[0];
  const parts = path.split('/').filter(Boolean);
  if (parts.length !== 3 || !parts.every((p) => /^\d+$/.test(p))) throw new Error('Invalid XYZ tile coordinates.');
  if (!template) throw new Error('Invalid XYZ tile URL.');
  const [z, x, y] = parts.map(Number);
  return template
    .replace(/\{z\}/g, String(z))
    .replace(/\{x\}/g, String(x))
    .replace(/\{y\}/g, String(y))
    .replace(/\{-y\}/g, String(2 ** z - 1 - y));
}

const GEOGRAPHIC = new Set(['EPSG:4326', 'EPSG:4258', 'EPSG:6706', 'CRS:84']);

interface GeographicRequest {
  url: string;
  width: number;
  height: number;
  /** Latitudes (degrees) of the tile's top and bottom edges. */
  north: number;
  south: number;
  /** Mercator y (metres) of the tile's top and bottom edges. */
  top: number;
  bottom: number;
}

const latitudeOf = (y: number) => (Math.atan(Math.sinh(y / EARTH_RADIUS)) * 180) / Math.PI;
const longitudeOf = (x: number) => (x / EARTH_RADIUS) * (180 / Math.PI);

function parameter(params: URLSearchParams, name: string): string | null {
  for (const [key, value] of params) if (key.toLowerCase() === name) return value;
  return null;
}

/**
 * For a layer in a geographic CRS: the GetMap URL with its Web Mercator BBOX
 * rewritten to degrees (latitude first for WMS 1.3 except CRS:84); null for
 * any other CRS, whose URL is fetched as it is.
 */
export function geographicRequest(getMapUrl: string): GeographicRequest | null {
  const url = new URL(getMapUrl);
  const params = url.searchParams;
  const crs = (parameter(params, 'crs') ?? parameter(params, 'srs') ?? '').toUpperCase();
  const bbox = parameter(params, 'bbox');
  if (!GEOGRAPHIC.has(crs) || !bbox) return null;
  const [minX, minY, maxX, maxY] = bbox.split(',').map(Number);
  const [west, east, south, north] = [longitudeOf(minX), longitudeOf(maxX), latitudeOf(minY), latitudeOf(maxY)];
  const latitudeFirst = (parameter(params, 'version') ?? '1.3.0').startsWith('1.3') && crs !== 'CRS:84';
  const degrees = latitudeFirst ? [south, west, north, east] : [west, south, east, north];
  for (const key of [...params.keys()]) if (key.toLowerCase() === 'bbox') params.delete(key);
  params.set('BBOX', degrees.join(','));
  return {
    url: url.toString(),
    width: Number(parameter(params, 'width') ?? 256),
    height: Number(parameter(params, 'height') ?? 256),
    north,
    south,
    top: maxY,
    bottom: minY,
  };
}

/** Warps a picture in equal-angle rows back to Web Mercator rows, in 16 horizontal strips. */
async function warpToMercator(bytes: Uint8Array, request: GeographicRequest): Promise<Uint8Array> {
  const picture = await createImageBitmap(new Blob([bytes as BlobPart]));
  const canvas = new OffscreenCanvas(request.width, request.height);
  const context = canvas.getContext('2d');
  if (!context) throw new Error('The WMS image could not be reprojected.');
  const strips = 16;
  const sourceRow = (y: number) =>
    ((request.north - latitudeOf(y)) / (request.north - request.south)) * picture.height;
  for (let strip = 0; strip < strips; strip += 1) {
    const top = (strip * request.height) / strips;
    const bottom = ((strip + 1) * request.height) / strips;
    const yOf = (row: number) => request.top - (row / request.height) * (request.top - request.bottom);
    const from = sourceRow(yOf(top));
    const to = sourceRow(yOf(bottom));
    context.drawImage(picture, 0, from, picture.width, Math.max(to - from, 1e-6), 0, top, request.width, bottom - top);
  }
  picture.close();
  const blob = await canvas.convertToBlob({ type: 'image/png' });
  return new Uint8Array(await blob.arrayBuffer());
}

/** One tile through the native fetch, as the map hands it back; no diagnostics record. */
function nativeTile(url: string, signal?: AbortSignal): Promise<Uint8Array> {
  return withTileRetry(async () => bytesOf(await invoke('fetch_url_bytes', { url })), signal);
}

export async function loadWmsTile(address: string, signal?: AbortSignal): Promise<Uint8Array> {
  const getMapUrl = urlParameter(address);
  if (!getMapUrl || !isHttp(getMapUrl)) throw new Error('Invalid WMS tile URL.');
  const geographic = geographicRequest(getMapUrl);
  if (!geographic) return nativeTile(getMapUrl, signal);
  return warpToMercator(await nativeTile(geographic.url, signal), geographic);
}

export function loadXyzTile(address: string, signal?: AbortSignal): Promise<Uint8Array> {
  return nativeTile(xyzTileSource(address), signal);
}

const asResponse = async (bytes: Promise<Uint8Array>) => {
  const data = (await bytes).slice();  // the map engine gets its own copy
  return { data: data.buffer as ArrayBuffer };
};
const loadXyz: AddProtocolAction = (params, abort) => asResponse(loadXyzTile(params.url, abort.signal));
const loadWms: AddProtocolAction = (params, abort) => asResponse(loadWmsTile(params.url, abort.signal));

let registered = false;

/** Registers both schemes once; does nothing outside the shell. */
export function registerTileProtocols(maplibre: { addProtocol(scheme: string, action: AddProtocolAction): void }): void {
  if (registered || !isNativeShell()) return;
  maplibre.addProtocol(XYZ_SCHEME, loadXyz);
  maplibre.addProtocol(WMS_SCHEME, loadWms);
  registered = true;
}
