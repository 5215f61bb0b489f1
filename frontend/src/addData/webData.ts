// What the Web tab of Add data does with an address: XYZ/TileJSON and WMS
// tile layers, and GeoJSON and project files read over the network (natively
// in the shell, with the page's own fetch in a browser).
import type { FeatureCollection } from 'geojson';
import type { WebTilesDisplay } from '../layers/model';
import { errorMessage } from '../log';
import { getMapTemplate, wmsDisplay, xyzDisplay } from '../webTiles/webTiles';
import { isNativeShell } from '../native/bridge';
import { classifyError } from '../native/errorKind';
import { fetchUrlBytes } from '../native/urlFetch';
import { browserBytes } from '../ogc/serviceFetch';
import { parseProject, type Project } from '../project/projectFile';
import { parseGeoJson } from '../localData/geojsonFile';
import { resolveXyzAddress } from './xyzAddress';

export const PROJECT_LIMIT_BYTES = 26214400;
const PROJECT_TOO_LARGE = 'Project file is too large to load (over 25 MB).';

/** The message the tab shows for a failed call. */
export function addLayerProblem(error: unknown): string {
  const { kind } = classifyError(error);
  // The browser's cross-origin rule and the advice to use the desktop program
  // only make sense outside it.
  if (kind === 'network')
    return isNativeShell()
      ? 'Could not reach the service. Check that the host is reachable and that its TLS certificate, firewall, and proxy settings allow the request.'
      : 'Could not reach the service. Check that the host is reachable and that its TLS certificate, firewall, and proxy settings allow the request; in the browser it may also be blocked by CORS, so try the desktop app.';
  if (kind === 'timeout') return 'The request timed out. The host may be slow, unreachable, or blocked by a firewall or proxy.';
  return errorMessage(error) || 'Could not add layer.';
}

/** A layer name from an address: its last path segment without the extension, else its host. */
export function nameFromUrl(address: string): string {
  try {
    const url = new URL(address);
    const last = decodeURIComponent(url.pathname.split('/').filter(Boolean).pop() ?? '');
    const base = last.replace(/\.[a-z0-9.]+$/i, '');
    return base && !base.includes('{') ? base : url.hostname;
  } catch {
    return address;
  }
}

function checkedUrl(text: string): string {
  const address = text.trim();
  if (!/^https?:\/\//i.test(address)) throw new Error('Enter an http or https address.');
  return address;
}

async function readBytes(url: string, context: string, maxBytes?: number): Promise<Uint8Array> {
  if (isNativeShell()) return fetchUrlBytes(url, { context, ...(maxBytes !== undefined ? { maxBytes } : {}) });
  return (await browserBytes(url, maxBytes !== undefined ? { limit: maxBytes } : {})).bytes;
}

export async function xyzLayer(address: string): Promise<WebTilesDisplay> {
  return xyzDisplay(await resolveXyzAddress(checkedUrl(address)));
}

export function wmsLayer(serviceUrl: string, layers: string, crs: string): WebTilesDisplay {
  if (!layers.trim()) throw new Error('Enter the name of at least one WMS layer.');
  return wmsDisplay(getMapTemplate({ serviceUrl: checkedUrl(serviceUrl), layers: layers.trim(), crs }));
}

export async function geoJsonFromUrl(address: string): Promise<FeatureCollection> {
  const bytes = await readBytes(checkedUrl(address), 'GeoJSON URL');
  return parseGeoJson(new TextDecoder().decode(bytes));
}

export async function projectFromUrl(address: string): Promise<Project> {
  const url = checkedUrl(address);
  let bytes: Uint8Array;
  try {
    bytes = await readBytes(url, 'Open project', PROJECT_LIMIT_BYTES);
  } catch (error) {
    const text = errorMessage(error);
    if (text.includes('tooLarge') || text.includes('download limit')) throw new Error(PROJECT_TOO_LARGE);
    throw error;
  }
  return parseProject(new TextDecoder().decode(bytes), decodeURIComponent(new URL(url).pathname));
}
