// Catalogue search (CSW 2.0.2 GetRecords): 20 records a search by keyword;
// when the keyword search fails, one unfiltered search of 100 records is
// filtered here by title, abstract and identifier. GeoJSON resources that
// records point to can be added as layers.
import type { FeatureCollection } from 'geojson';
import type { LonLatBounds } from '../layers/model';
import { parseGeoJson } from '../localData/geojsonFile';
import { logFailure } from '../log';
import { requestUrl } from './capabilities';
import { decodeBody, fetchCatalogueBytes } from './serviceFetch';
import { children, childText, descendants, exceptionText, parseXml, textOf } from '../localData/formats/xml';

export const SEARCH_RECORDS = 20;
export const FALLBACK_RECORDS = 100;

export interface CatalogueLink {
  url: string;
  /** The scheme or protocol the record gives, such as "OGC:WMS" or "application/geo+json". */
  scheme: string;
}

export interface CatalogueRecord {
  identifier: string;
  title: string;
  abstract: string;
  type: string;
  bounds: LonLatBounds | null;
  links: CatalogueLink[];
}

export interface CatalogueSearch {
  records: CatalogueRecord[];
  matched: number;
  /** True when the keyword search failed and the unfiltered records were filtered here. */
  filteredHere: boolean;
}

/** A CQL string literal: quotes doubled, so the keyword cannot end the literal. */
const cqlLiteral = (text: string) => `'%${text.replace(/'/g, "''")}%'`;

export function getRecordsUrl(serviceUrl: string, keyword: string, maxRecords: number): string {
  const trimmed = keyword.trim();
  return requestUrl(serviceUrl, {
    SERVICE: 'CSW',
    VERSION: '2.0.2',
    REQUEST: 'GetRecords',
    TYPENAMES: 'csw:Record',
    RESULTTYPE: 'results',
    ELEMENTSETNAME: 'full',
    OUTPUTSCHEMA: 'http://www.opengis.net/cat/csw/2.0.2',
    MAXRECORDS: String(maxRecords),
    ...(trimmed
      ? { CONSTRAINTLANGUAGE: 'CQL_TEXT', CONSTRAINT_LANGUAGE_VERSION: '1.1.0', CONSTRAINT: `AnyText LIKE ${cqlLiteral(trimmed)}` }
      : {}),
  });
}

function recordBounds(record: Element): LonLatBounds | null {
  const box = descendants(record, 'BoundingBox')[0] ?? descendants(record, 'WGS84BoundingBox')[0];
  if (!box) return null;
  const lower = childText(box, 'LowerCorner').split(/\s+/).map(Number);
  const upper = childText(box, 'UpperCorner').split(/\s+/).map(Number);
  // An EPSG:4326 box in OWS 1.x is written latitude first; WGS84BoundingBox and CRS84 are not.
  const latFirst = box.localName === 'BoundingBox' && /EPSG(::|:)4326$|EPSG\/0\/4326$/i.test(box.getAttribute('crs') ?? '');
  const [west, south, east, north] = latFirst ? [lower[1], lower[0], upper[1], upper[0]] : [lower[0], lower[1], upper[0], upper[1]];
  return [west, south, east, north].every(Number.isFinite) ? [west, south, east, north] : null;
}

export function parseRecords(text: string): { records: CatalogueRecord[]; matched: number } {
  const doc = parseXml(text, 'catalogue');
  const problem = exceptionText(doc);
  if (problem !== null) throw new Error(`The catalogue reported an error: ${problem}`);
  if (doc.documentElement.localName !== 'GetRecordsResponse') throw new Error('The address did not answer with catalogue records.');
  const results = descendants(doc, 'SearchResults')[0];
  const elements = results ? [...results.children].filter((e) => /Record$/.test(e.localName)) : [];
  const records = elements.map((record) => ({
    identifier: childText(record, 'identifier'),
    title: childText(record, 'title') || childText(record, 'identifier'),
    abstract: childText(record, 'abstract') || childText(record, 'description'),
    type: childText(record, 'type'),
    bounds: recordBounds(record),
    links: [...children(record, 'references'), ...children(record, 'URI')]
      .map((e) => ({ url: textOf(e), scheme: e.getAttribute('scheme') ?? e.getAttribute('protocol') ?? '' }))
      .filter((l) => /^https?:\/\//i.test(l.url)),
  }));
  const matched = Number(results?.getAttribute('numberOfRecordsMatched'));
  return { records, matched: Number.isFinite(matched) ? matched : records.length };
}

async function getRecords(serviceUrl: string, keyword: string, maxRecords: number, signal?: AbortSignal) {
  const { bytes, contentType } = await fetchCatalogueBytes(getRecordsUrl(serviceUrl, keyword, maxRecords), 'CSW GetRecords', signal);
  return parseRecords(decodeBody(bytes, contentType));
}

const matches = (record: CatalogueRecord, words: string) =>
  [record.title, record.abstract, record.identifier].some((field) => field.toLowerCase().includes(words));

export async function searchCatalogue(serviceUrl: string, keyword: string, signal?: AbortSignal): Promise<CatalogueSearch> {
  const words = keyword.trim().toLowerCase();
  try {
    return { ...(await getRecords(serviceUrl, keyword, SEARCH_RECORDS, signal)), filteredHere: false };
  } catch (error) {
    if (!words || signal?.aborted) throw error;
    logFailure('The catalogue keyword search failed; filtering unfiltered records instead', error);
  }
  const all = await getRecords(serviceUrl, '', FALLBACK_RECORDS, signal);
  const records = all.records.filter((r) => matches(r, words));
  return { records, matched: records.length, filteredHere: true };
}

/** A link of a record that holds GeoJSON. */
export function geoJsonLink(record: CatalogueRecord): CatalogueLink | undefined {
  return record.links.find((l) => /geo\+?json|json/i.test(l.scheme) || /\.geojson(\?|$)|[?&]f=(geo)?json/i.test(l.url));
}

/** A record's GeoJSON resource ("CSW GeoJSON resource"). */
export async function catalogueGeoJson(url: string, signal?: AbortSignal): Promise<FeatureCollection> {
  const { bytes, contentType } = await fetchCatalogueBytes(url, 'CSW GeoJSON resource', signal);
  try {
    return parseGeoJson(decodeBody(bytes, contentType));
  } catch {
    throw new Error('The resource did not return GeoJSON.');
  }
}

