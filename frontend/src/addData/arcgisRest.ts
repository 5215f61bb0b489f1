// ArcGIS REST feature and map services: the layers a service lists, and one
// layer's features read page by page as GeoJSON. Every request goes through
// the page's ArcGIS fetch (the native proxy in the shell).
import type { Feature, FeatureCollection } from 'geojson';
import { arcgisFetch } from '../native/arcgisFetch';

export interface ArcGISLayerInfo {
  id: number;
  name: string;
  geometryType: string | null;
}

const SERVICE_PATH = /\/(FeatureServer|MapServer)\/?$/i;
const DEFAULT_PAGE_SIZE = 1000;
const MAX_PAGES = 200;

/** The service's address without query, fragment or trailing slash; an error for anything else. */
export function serviceAddress(text: string): string {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    throw new Error('Enter the address of an ArcGIS FeatureServer or MapServer.');
  }
  if (!/^https?:$/.test(url.protocol) || !SERVICE_PATH.test(url.pathname))
    throw new Error('Enter the address of an ArcGIS FeatureServer or MapServer.');
  return `${url.origin}${url.pathname.replace(/\/$/, '')}`;
}

function withQuery(address: string, query: Record<string, string>, token: string): string {
  const params = new URLSearchParams(query);
  if (token.trim()) params.set('token', token.trim());
  return `${address}?${params.toString()}`;
}

async function readJson(address: string): Promise<Record<string, unknown>> {
  const response = await arcgisFetch(address);
  if (!response.ok) throw new Error(`The service answered with status ${response.status}.`);
  let value: unknown;
  try {
    value = await response.json();
  } catch {
    throw new Error('The service did not answer with JSON.');
  }
  if (!value || typeof value !== 'object') throw new Error('The service did not answer with JSON.');
  const error = (value as { error?: { message?: unknown; details?: unknown } }).error;
  if (error) {
    const details = Array.isArray(error.details) ? error.details.filter((d) => typeof d === 'string') : [];
    throw new Error([String(error.message ?? 'The service reported an error.'), ...details].join(' '));
  }
  return value as Record<string, unknown>;
}

/** The layers (not tables) a service lists. */
export async function listServiceLayers(service: string, token = ''): Promise<ArcGISLayerInfo[]> {
  const info = await readJson(withQuery(serviceAddress(service), { f: 'json' }, token));
  const layers = Array.isArray(info.layers) ? info.layers : [];
  return layers
    .filter((layer): layer is { id: number; name?: unknown; geometryType?: unknown } =>
      !!layer && typeof layer === 'object' && Number.isInteger((layer as { id?: unknown }).id),
    )
    .map((layer) => ({
      id: layer.id,
      name: typeof layer.name === 'string' ? layer.name : `Layer ${layer.id}`,
      geometryType: typeof layer.geometryType === 'string' ? layer.geometryType : null,
    }));
}

function pageSize(info: Record<string, unknown>): number {
  const max = info.maxRecordCount;
  return typeof max === 'number' && Number.isInteger(max) && max > 0 ? Math.min(max, DEFAULT_PAGE_SIZE) : DEFAULT_PAGE_SIZE;
}

function exceeded(page: Record<string, unknown>): boolean {
  const properties = page.properties as { exceededTransferLimit?: unknown } | undefined;
  return page.exceededTransferLimit === true || properties?.exceededTransferLimit === true;
}

/** All features of one layer in WGS 84, read `maxRecordCount` (at most 1000) at a time. */
export async function readLayerFeatures(
  service: string,
  layerId: number,
  token = '',
  onPage: (count: number) => void = () => {},
): Promise<FeatureCollection> {
  const layerAddress = `${serviceAddress(service)}/${layerId}`;
  const size = pageSize(await readJson(withQuery(layerAddress, { f: 'json' }, token)));
  const features: Feature[] = [];
  for (let page = 0; page < MAX_PAGES; page += 1) {
    const query = {
      where: '1=1',
      outFields: '*',
      returnGeometry: 'true',
      outSR: '4326',
      resultOffset: String(page * size),
      resultRecordCount: String(size),
      f: 'geojson',
    };
    const answer = await readJson(withQuery(`${layerAddress}/query`, query, token));
    const got = Array.isArray(answer.features) ? (answer.features as Feature[]) : [];
    features.push(...got);
    onPage(features.length);
    if (got.length === 0 || (!exceeded(answer) && got.length < size)) break;
  }
  return { type: 'FeatureCollection', features };
}
