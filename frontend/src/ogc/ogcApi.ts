// OGC API - Features: the collections of a service and the items of one,
// read page by page (at most 1000 a page, 200 pages and 60 s in all, "next"
// links followed only on the service's own origin).
import type { Feature, FeatureCollection } from 'geojson';
import type { LonLatBounds } from '../layers/model';
import { isNativeShell } from '../native/bridge';
import { fetchUrlBytes } from '../native/urlFetch';
import type { ServiceLayer } from './capabilities';
import { raced, TimeLimitError } from './serviceFetch';

export const PAGE_SIZE = 1000;
export const MAX_PAGES = 200;
export const LOAD_MS = 60_000;
const DEFAULT_MS = 30_000;

type Context = 'OGC API - Features collections' | 'OGC API - Features items' | 'OGC vector tiles';

interface Link {
  href: string;
  rel?: string;
  type?: string;
}

/** The error a JSON answer carries: its "error" object, or the description of a failed status. */
function jsonProblem(value: unknown): string | null {
  const error = (value as { error?: unknown } | null)?.error;
  if (error && typeof error === 'object') {
    const message = (error as { message?: unknown }).message;
    return typeof message === 'string' && message ? message : JSON.stringify(error);
  }
  return null;
}

function parsedJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    throw new Error('The service did not return JSON.');
  }
}

/** One JSON document of the service: natively raced against the abort, or 30 s when there is none. */
export async function fetchOgcJson(url: string, context: Context, signal?: AbortSignal): Promise<unknown> {
  let text: string;
  if (isNativeShell()) {
    const bytes = await raced(fetchUrlBytes(url, { context }), signal ? null : DEFAULT_MS, signal);
    text = new TextDecoder().decode(bytes);
  } else {
    const response = await fetch(url, { headers: { Accept: 'application/geo+json, application/json' }, ...(signal ? { signal } : {}) });
    text = await response.text();
    if (!response.ok) {
      let detail = '';
      try {
        const body = JSON.parse(text) as Record<string, unknown>;
        const said = [body.description, body.detail, body.title].find((v) => typeof v === 'string' && v);
        if (said) detail = `: ${String(said).slice(0, 300)}`;
      } catch {
        // not JSON: the status alone
      }
      throw new Error(`Request failed with status ${response.status}${detail}`);
    }
  }
  const value = parsedJson(text);
  const problem = jsonProblem(value);
  if (problem) throw new Error(problem);
  return value;
}

/** The address asked for JSON (f=json) unless it names a format already. */
export function asJson(address: string): string {
  const url = new URL(address);
  if (!url.searchParams.has('f')) url.searchParams.set('f', 'json');
  return url.toString();
}

/** The collections address of a landing page, a collections list or one collection. */
export function collectionsUrl(address: string): string {
  const url = new URL(address);
  url.hash = '';
  const path = url.pathname.replace(/\/+$/, '');
  const at = path.search(/\/collections(\/|$)/);
  url.pathname = at >= 0 ? `${path.slice(0, at)}/collections` : `${path}/collections`;
  return asJson(url.toString());
}

export interface OgcCollection extends ServiceLayer {
  /** Its features, when it offers them. */
  itemsUrl?: string;
  /** Its vector tile sets, when it offers them. */
  tilesetsUrl?: string;
}

const VECTOR_TILESETS = 'http://www.opengis.net/def/rel/ogc/1.0/tilesets-vector';

function collectionBounds(collection: Record<string, unknown>): LonLatBounds | null {
  const box = (collection.extent as { spatial?: { bbox?: unknown } } | undefined)?.spatial?.bbox;
  const first = Array.isArray(box) && Array.isArray(box[0]) ? box[0] : box;
  if (!Array.isArray(first) || first.length < 4) return null;
  const values = first.length >= 6 ? [first[0], first[1], first[3], first[4]] : first.slice(0, 4);
  const numbers = values.map(Number);
  return numbers.every(Number.isFinite) ? (numbers as LonLatBounds) : null;
}

export async function listCollections(address: string, signal?: AbortSignal): Promise<OgcCollection[]> {
  const url = collectionsUrl(address);
  const document = (await fetchOgcJson(url, 'OGC API - Features collections', signal)) as { collections?: unknown };
  if (!Array.isArray(document?.collections)) throw new Error('The address did not answer with OGC API collections.');
  return document.collections
    .filter((c): c is Record<string, unknown> => !!c && typeof c === 'object' && typeof (c as { id?: unknown }).id === 'string')
    .map((c): OgcCollection => {
      const id = c.id as string;
      const links = (Array.isArray(c.links) ? c.links : []) as Link[];
      const items = links.find((l) => l.rel === 'items' && (!l.type || /json/.test(l.type)));
      const tilesets = links.find((l) => l.rel === VECTOR_TILESETS && (!l.type || /json/.test(l.type)));
      const features = c.itemType === undefined || c.itemType === 'feature';
      return {
        name: id,
        title: typeof c.title === 'string' && c.title ? c.title : id,
        abstract: typeof c.description === 'string' ? c.description : '',
        bounds: collectionBounds(c),
        crs: [],
        ...(features
          ? { itemsUrl: items ? new URL(items.href, url).toString() : new URL(`${encodeURIComponent(id)}/items`, url.replace(/\?.*$/, '') + '/').toString() }
          : {}),
        ...(tilesets ? { tilesetsUrl: new URL(tilesets.href, url).toString() } : {}),
      };
    })
    .filter((c) => c.itemsUrl || c.tilesetsUrl);
}

export interface ItemsLoad {
  data: FeatureCollection;
  /** Why reading stopped before the last page, when it did. */
  stopped?: string;
}

export interface ItemsOptions {
  signal?: AbortSignal;
  pageSize?: number;
  fetchPage?: (url: string, signal?: AbortSignal) => Promise<unknown>;
  now?: () => number;
}

/** The first page's address: the page size set (at most 1000) and JSON asked for. */
export function firstItemsPage(itemsUrl: string, pageSize = PAGE_SIZE): string {
  const url = new URL(asJson(itemsUrl));
  url.searchParams.set('limit', String(Math.max(1, Math.min(PAGE_SIZE, Math.floor(pageSize)))));
  return url.toString();
}

export async function loadItems(itemsUrl: string, options: ItemsOptions = {}): Promise<ItemsLoad> {
  const fetchPage = options.fetchPage ?? ((url, signal) => fetchOgcJson(url, 'OGC API - Features items', signal));
  const now = options.now ?? (() => Date.now());
  const started = now();
  let url = firstItemsPage(itemsUrl, options.pageSize);
  const origin = new URL(url).origin;
  const features: Feature[] = [];
  const read = (stopped?: string): ItemsLoad => ({ data: { type: 'FeatureCollection', features }, ...(stopped ? { stopped } : {}) });
  for (let page = 1; ; page += 1) {
    const left = LOAD_MS - (now() - started);
    let body: unknown;
    try {
      if (left <= 0) throw new TimeLimitError();
      body = await raced(fetchPage(url, options.signal), left, options.signal);
    } catch (error) {
      if ((error as Error)?.name !== 'TimeoutError' || page === 1) throw error;
      return read(`Reading stopped after 60 seconds; ${features.length} features were loaded.`);
    }
    const collection = body as { type?: unknown; features?: unknown; links?: unknown };
    if (!Array.isArray(collection?.features)) throw new Error('The service did not return GeoJSON features.');
    features.push(...(collection.features as Feature[]));
    const links = (Array.isArray(collection.links) ? collection.links : []) as Link[];
    const next = links.find((l) => l.rel === 'next' && typeof l.href === 'string' && (!l.type || /json/.test(l.type)));
    if (!next || (collection.features as unknown[]).length === 0) return read();
    const nextUrl = new URL(next.href, url);
    if (nextUrl.origin !== origin) return read(`The next page is on another server (${nextUrl.origin}) and was not read; ${features.length} features were loaded.`);
    if (page >= MAX_PAGES) return read(`Reading stopped after ${MAX_PAGES} pages; ${features.length} features were loaded.`);
    url = nextUrl.toString();
  }
}


export interface OgcVectorTiles {
  /** The tile address template, with {z}, {x} and {y}. */
  template: string;
  sourceLayers: string[];
  minzoom?: number;
  maxzoom?: number;
}

/**
 * The Web Mercator vector tiles of a collection ("OGC vector tiles"): its
 * tile set list, the WebMercatorQuad set, and that set's tile template.
 */
export async function vectorTiles(tilesetsUrl: string, signal?: AbortSignal): Promise<OgcVectorTiles> {
  const list = (await fetchOgcJson(asJson(tilesetsUrl), 'OGC vector tiles', signal)) as { tilesets?: unknown };
  const sets = (Array.isArray(list?.tilesets) ? list.tilesets : []) as { tileMatrixSetURI?: string; tileMatrixSetId?: string; links?: Link[] }[];
  const mercator = sets.find((t) => /WebMercatorQuad$/.test(t.tileMatrixSetURI ?? t.tileMatrixSetId ?? ''));
  const self = mercator?.links?.find((l) => l.rel === 'self') ?? mercator?.links?.[0];
  if (!self) throw new Error('The collection offers no vector tiles in Web Mercator.');
  const setUrl = new URL(self.href, tilesetsUrl).toString();
  const set = (await fetchOgcJson(asJson(setUrl), 'OGC vector tiles', signal)) as { links?: Link[]; layers?: { id?: string }[] };
  const tiles = set?.links?.find((l) => l.rel === 'item' && (!l.type || /mapbox-vector-tile|mvt|pbf/.test(l.type)));
  if (!tiles) throw new Error('The tile set gives no tile address.');
  const template = decodeURI(new URL(tiles.href, setUrl).toString())
    .replace('{tileMatrix}', '{z}')
    .replace('{tileRow}', '{y}')
    .replace('{tileCol}', '{x}');
  const sourceLayers = (set.layers ?? []).map((l) => l.id).filter((id): id is string => typeof id === 'string');
  const zooms = ((set as { tileMatrixSetLimits?: { tileMatrix?: string }[] }).tileMatrixSetLimits ?? []).map((l) => Number(l.tileMatrix)).filter(Number.isFinite);
  return {
    template,
    sourceLayers,
    ...(zooms.length ? { minzoom: Math.min(...zooms), maxzoom: Math.max(...zooms) } : {}),
  };
}
