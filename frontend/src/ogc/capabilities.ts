// Capabilities documents of WMS (1.3.0, 1.1.1), WFS (2.0, 1.1) and WCS
// (2.0, 1.1) read into one list of the layers a person can add.
import type { LonLatBounds } from '../layers/model';
import { at, child, children, childText, descendants, exceptionText, href, parseXml, textOf } from '../localData/formats/xml';

export interface ServiceLayer {
  /** The name requests use (layer, feature type or coverage id). */
  name: string;
  title: string;
  abstract: string;
  bounds: LonLatBounds | null;
  /** Coordinate systems the service offers for it, as the service writes them. */
  crs: string[];
  /** WMS: whether GetFeatureInfo answers for it. */
  queryable?: boolean;
  /** WMS: the legend picture of its first style. */
  legendUrl?: string;
}

export interface WmsCapabilities {
  kind: 'wms';
  version: '1.3.0' | '1.1.1';
  title: string;
  mapFormats: string[];
  infoFormats: string[];
  layers: ServiceLayer[];
}

export interface WfsCapabilities {
  kind: 'wfs';
  version: '2.0.0' | '1.1.0';
  title: string;
  outputFormats: string[];
  layers: ServiceLayer[];
}

export interface WcsCapabilities {
  kind: 'wcs';
  version: '2.0.1' | '1.1.1';
  title: string;
  layers: ServiceLayer[];
}

/** The service address without the OGC request parameters, where requests are built on. */
export function serviceBase(address: string): URL {
  const url = new URL(address);
  for (const key of [...url.searchParams.keys()]) {
    if (['service', 'request', 'version', 'acceptversions'].includes(key.toLowerCase())) url.searchParams.delete(key);
  }
  return url;
}

/** The address of a request to the service: its own query kept, OGC parameters set. */
export function requestUrl(address: string, params: Record<string, string>): string {
  const url = serviceBase(address);
  const names = new Set(Object.keys(params).map((k) => k.toLowerCase()));
  for (const key of [...url.searchParams.keys()]) if (names.has(key.toLowerCase())) url.searchParams.delete(key);
  for (const [key, value] of Object.entries(params)) url.searchParams.set(key, value);
  return url.toString();
}

export function capabilitiesUrl(address: string, kind: 'wms' | 'wfs' | 'wcs'): string {
  const version = { wms: '1.3.0', wfs: '2.0.0', wcs: '2.0.1' }[kind];
  const versionKey = kind === 'wms' ? 'VERSION' : 'ACCEPTVERSIONS';
  return requestUrl(address, { SERVICE: kind.toUpperCase(), REQUEST: 'GetCapabilities', [versionKey]: version });
}

function checkedRoot(text: string, what: string): Element {
  const doc = parseXml(text, what);
  const problem = exceptionText(doc);
  if (problem !== null) throw new Error(`The service reported an error: ${problem}`);
  return doc.documentElement;
}

const number = (text: string | null | undefined) => (text == null || text.trim() === '' ? NaN : Number(text));

function validBounds(west: number, south: number, east: number, north: number): LonLatBounds | null {
  return [west, south, east, north].every(Number.isFinite) ? [west, south, east, north] : null;
}

/** An OWS WGS84BoundingBox ("lon lat" corners). */
function wgs84Box(parent: Element): LonLatBounds | null {
  const box = child(parent, 'WGS84BoundingBox');
  if (!box) return null;
  const [west, south] = childText(box, 'LowerCorner').split(/\s+/).map(Number);
  const [east, north] = childText(box, 'UpperCorner').split(/\s+/).map(Number);
  return validBounds(west, south, east, north);
}

function wmsBounds(layer: Element): LonLatBounds | null {
  const box13 = child(layer, 'EX_GeographicBoundingBox');
  if (box13) {
    const n = (name: string) => number(childText(box13, name));
    return validBounds(n('westBoundLongitude'), n('southBoundLatitude'), n('eastBoundLongitude'), n('northBoundLatitude'));
  }
  const box11 = child(layer, 'LatLonBoundingBox');
  if (box11) {
    const a = (name: string) => number(box11.getAttribute(name));
    return validBounds(a('minx'), a('miny'), a('maxx'), a('maxy'));
  }
  return null;
}

function wmsLayers(layer: Element, inherited: { crs: string[]; bounds: LonLatBounds | null; legendUrl?: string }, out: ServiceLayer[]) {
  const own = [...children(layer, 'CRS'), ...children(layer, 'SRS')].flatMap((e) => textOf(e).split(/\s+/)).filter(Boolean);
  const crs = [...new Set([...inherited.crs, ...own])];
  const bounds = wmsBounds(layer) ?? inherited.bounds;
  const legend = href(at(child(layer, 'Style'), 'LegendURL', 'OnlineResource'));
  const legendUrl = legend ?? inherited.legendUrl;
  const name = childText(layer, 'Name');
  if (name) {
    out.push({
      name,
      title: childText(layer, 'Title') || name,
      abstract: childText(layer, 'Abstract'),
      bounds,
      crs,
      queryable: layer.getAttribute('queryable') === '1',
      ...(legendUrl ? { legendUrl } : {}),
    });
  }
  for (const sub of children(layer, 'Layer')) wmsLayers(sub, { crs, bounds, ...(legendUrl ? { legendUrl } : {}) }, out);
}

export function parseWmsCapabilities(text: string): WmsCapabilities {
  const root = checkedRoot(text, 'WMS capabilities');
  if (root.localName !== 'WMS_Capabilities' && root.localName !== 'WMT_MS_Capabilities') {
    throw new Error('The address did not answer with WMS capabilities.');
  }
  const version = root.getAttribute('version') === '1.1.1' || root.localName === 'WMT_MS_Capabilities' ? '1.1.1' : '1.3.0';
  const capability = child(root, 'Capability');
  const formats = (request: string) => children(at(capability, 'Request', request) ?? root, 'Format').map(textOf);
  const layers: ServiceLayer[] = [];
  for (const top of capability ? children(capability, 'Layer') : []) wmsLayers(top, { crs: [], bounds: null }, layers);
  return {
    kind: 'wms',
    version,
    title: childText(child(root, 'Service') ?? root, 'Title'),
    mapFormats: formats('GetMap'),
    infoFormats: formats('GetFeatureInfo'),
    layers,
  };
}

/** The allowed values of an OWS operation parameter (such as GetFeature's outputFormat). */
function operationValues(root: Element, operation: string, parameter: string): string[] {
  const op = descendants(root, 'Operation').find((e) => e.getAttribute('name') === operation);
  const param = op && children(op, 'Parameter').find((e) => e.getAttribute('name')?.toLowerCase() === parameter.toLowerCase());
  return param ? descendants(param, 'Value').map(textOf) : [];
}

export function parseWfsCapabilities(text: string): WfsCapabilities {
  const root = checkedRoot(text, 'WFS capabilities');
  if (root.localName !== 'WFS_Capabilities') throw new Error('The address did not answer with WFS capabilities.');
  const version = (root.getAttribute('version') ?? '').startsWith('1.') ? '1.1.0' : '2.0.0';
  const list = child(root, 'FeatureTypeList');
  const layers = (list ? children(list, 'FeatureType') : []).map((type): ServiceLayer => {
    const name = childText(type, 'Name');
    const crs = ['DefaultCRS', 'OtherCRS', 'DefaultSRS', 'OtherSRS', 'SRS'].flatMap((n) => children(type, n).map(textOf));
    return { name, title: childText(type, 'Title') || name, abstract: childText(type, 'Abstract'), bounds: wgs84Box(type), crs };
  });
  const typeFormats = list ? descendants(list, 'Format').map(textOf) : [];
  return {
    kind: 'wfs',
    version,
    title: textOf(at(root, 'ServiceIdentification', 'Title')),
    outputFormats: [...new Set([...operationValues(root, 'GetFeature', 'outputFormat'), ...typeFormats])],
    layers: layers.filter((l) => l.name),
  };
}

export function parseWcsCapabilities(text: string): WcsCapabilities {
  const root = checkedRoot(text, 'WCS capabilities');
  if (root.localName !== 'Capabilities' || !root.namespaceURI?.includes('wcs')) {
    throw new Error('The address did not answer with WCS capabilities.');
  }
  const version = (root.getAttribute('version') ?? '').startsWith('1.') ? '1.1.1' : '2.0.1';
  const layers = descendants(root, 'CoverageSummary')
    .map((summary): ServiceLayer => {
      const name = childText(summary, 'CoverageId') || childText(summary, 'Identifier');
      return {
        name,
        title: childText(summary, 'Title') || name,
        abstract: childText(summary, 'Abstract'),
        bounds: wgs84Box(summary),
        crs: children(summary, 'SupportedCRS').map(textOf),
      };
    })
    .filter((l) => l.name);
  return { kind: 'wcs', version, title: textOf(at(root, 'ServiceIdentification', 'Title')), layers };
}
