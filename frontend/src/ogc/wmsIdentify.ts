// WMS click-to-identify (GetFeatureInfo). In the desktop app the requests go
// through the native fetch, installed at start-up; in a browser they use the
// web view's fetch, which the service's cross-origin rules may refuse.
import type { WmsLayerInfo } from '../layers/model';
import { statusFromNativeError } from '../native/errorKind';
import { fetchUrlBytes } from '../native/urlFetch';
import { requestUrl } from './capabilities';
import { readGmlFeatures } from '../localData/formats/gml';
import { raced } from './serviceFetch';
import { descendants, exceptionText, parseXml, textOf } from '../localData/formats/xml';

export const IDENTIFY_LIMIT_BYTES = 5242880;

type IdentifyFetch = (url: string, init?: { signal?: AbortSignal }) => Promise<Response>;

/** The native identify fetch: the bytes as a response; an error with a status becomes an empty response with it. */
export async function nativeIdentifyFetch(url: string, init?: { signal?: AbortSignal }): Promise<Response> {
  try {
    const bytes = await raced(fetchUrlBytes(url, { context: 'WMS GetFeatureInfo', maxBytes: IDENTIFY_LIMIT_BYTES }), null, init?.signal);
    return new Response(bytes as BlobPart, { status: 200 });
  } catch (error) {
    if (init?.signal?.aborted) throw error;
    const status = statusFromNativeError(error);
    if (status !== null) return new Response(null, { status });
    throw error;
  }
}

let identifyFetch: IdentifyFetch = (url, init) => fetch(url, init);

export function installNativeWmsIdentifyFetch(): void {
  identifyFetch = nativeIdentifyFetch;
}

export interface MapViewBox {
  west: number;
  south: number;
  east: number;
  north: number;
  width: number;
  height: number;
}

const EARTH_RADIUS = 6378137;
const mercatorX = (lon: number) => (lon * Math.PI * EARTH_RADIUS) / 180;
const mercatorY = (lat: number) => EARTH_RADIUS * Math.log(Math.tan(Math.PI / 4 + (lat * Math.PI) / 360));
const GEOGRAPHIC = /^(EPSG:(4326|4258|6706)|CRS:84)$/i;

/** The GetFeatureInfo address for a click at `point` (pixels) on the map showing `view`. */
export function getFeatureInfoUrl(info: WmsLayerInfo, view: MapViewBox, point: { x: number; y: number; lon: number; lat: number }): string {
  const geographic = GEOGRAPHIC.test(info.crs);
  let bbox: number[];
  let i = Math.round(point.x);
  let j = Math.round(point.y);
  if (geographic) {
    // The service draws degrees evenly, so the click's pixel is found from its position in degrees.
    i = Math.round(((point.lon - view.west) / (view.east - view.west)) * view.width);
    j = Math.round(((view.north - point.lat) / (view.north - view.south)) * view.height);
    const latitudeFirst = info.version === '1.3.0' && info.crs.toUpperCase() !== 'CRS:84';
    bbox = latitudeFirst ? [view.south, view.west, view.north, view.east] : [view.west, view.south, view.east, view.north];
  } else {
    bbox = [mercatorX(view.west), mercatorY(view.south), mercatorX(view.east), mercatorY(view.north)];
  }
  const v13 = info.version === '1.3.0';
  return requestUrl(info.serviceUrl, {
    SERVICE: 'WMS',
    REQUEST: 'GetFeatureInfo',
    VERSION: info.version,
    LAYERS: info.layers,
    QUERY_LAYERS: info.layers,
    STYLES: '',
    [v13 ? 'CRS' : 'SRS']: info.crs,
    BBOX: bbox.join(','),
    WIDTH: String(Math.round(view.width)),
    HEIGHT: String(Math.round(view.height)),
    [v13 ? 'I' : 'X']: String(i),
    [v13 ? 'J' : 'Y']: String(j),
    INFO_FORMAT: info.infoFormat ?? 'text/plain',
    FEATURE_COUNT: '10',
  });
}

export interface IdentifiedFeature {
  properties: Record<string, unknown>;
}

export interface IdentifyResult {
  features: IdentifiedFeature[];
  /** The answer as text, for services answering in plain text or HTML. */
  text?: string;
}

/** Feature elements of a MapServer-style GML answer (<layer_feature>) or of a WFS-style collection. */
function gmlFeatures(doc: Document): IdentifiedFeature[] {
  const mapServer = descendants(doc, '*').filter((e) => e.localName.endsWith('_feature'));
  if (mapServer.length) {
    return mapServer.map((feature) => ({
      properties: Object.fromEntries(
        [...feature.children].filter((p) => p.children.length === 0 && !p.namespaceURI?.includes('opengis')).map((p) => [p.localName, textOf(p)]),
      ),
    }));
  }
  return readGmlFeatures(doc).features.map((f) => ({ properties: f.properties ?? {} }));
}

export function readIdentifyAnswer(text: string, format: string): IdentifyResult {
  const trimmed = text.trim();
  if (!trimmed) return { features: [] };
  if (trimmed.startsWith('{')) {
    const value = JSON.parse(trimmed) as { features?: { properties?: Record<string, unknown> }[] };
    return { features: (value.features ?? []).map((f) => ({ properties: f.properties ?? {} })) };
  }
  if (/html/i.test(format)) {
    const body = new DOMParser().parseFromString(trimmed, 'text/html').body;
    return { features: [], text: (body?.textContent ?? '').replace(/\s+\n/g, '\n').trim().slice(0, 4000) };
  }
  if (trimmed.startsWith('<')) {
    const doc = parseXml(trimmed, 'feature information');
    const problem = exceptionText(doc);
    if (problem !== null) throw new Error(`The service reported an error: ${problem}`);
    return { features: gmlFeatures(doc) };
  }
  return { features: [], text: trimmed.slice(0, 4000) };
}

/** What the service reports at a point of one layer. */
export async function identifyAt(
  info: WmsLayerInfo,
  view: MapViewBox,
  point: { x: number; y: number; lon: number; lat: number },
  signal?: AbortSignal,
): Promise<IdentifyResult> {
  const response = await identifyFetch(getFeatureInfoUrl(info, view, point), signal ? { signal } : {});
  if (!response.ok) throw new Error(`Request failed with status ${response.status}`);
  return readIdentifyAnswer(await response.text(), info.infoFormat ?? 'text/plain');
}
