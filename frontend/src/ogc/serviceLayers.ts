// From a service's layer list to map layers: WMS tiles in a coordinate
// system the map can draw, WFS features, and WCS coverages as GeoTIFF pictures.
import type { FeatureCollection } from 'geojson';
import type { ImageDisplay, WebTilesDisplay } from '../layers/model';
import { getMapTemplate, wmsDisplay } from '../webTiles/webTiles';
import { parseGeoJson } from '../localData/geojsonFile';
import { geotiffDisplay } from '../localData/geotiffImage';
import { isNativeShell } from '../native/bridge';
import { requestUrl, type ServiceLayer, type WcsCapabilities, type WfsCapabilities, type WmsCapabilities } from './capabilities';
import { readGmlFeatures } from '../localData/formats/gml';
import { checkCoverageSize, fetchCoverage, fetchServiceText, WCS_METADATA_LIMIT_BYTES } from './serviceFetch';
import { child, childText, descendants, exceptionText, parseXml, textOf } from '../localData/formats/xml';

const WEB_MERCATOR = ['EPSG:3857', 'EPSG:900913', 'EPSG:102100', 'EPSG:102113', 'EPSG:3785'];
const GEOGRAPHIC = ['EPSG:4326', 'CRS:84', 'EPSG:4258', 'EPSG:6706'];

/**
 * The coordinate system a WMS layer is drawn in: Web Mercator where offered,
 * else a geographic one (warped to Web Mercator by the desktop's tile
 * protocol); a layer offering neither cannot be drawn.
 */
export function chooseWmsCrs(layer: ServiceLayer, native = isNativeShell()): string {
  const offered = new Map(layer.crs.map((c) => [c.toUpperCase(), c]));
  for (const code of WEB_MERCATOR) if (offered.has(code)) return offered.get(code) as string;
  if (native) for (const code of GEOGRAPHIC) if (offered.has(code)) return offered.get(code) as string;
  const list = layer.crs.slice(0, 8).join(', ') + (layer.crs.length > 8 ? ', …' : '');
  if (!native && GEOGRAPHIC.some((c) => offered.has(c))) {
    throw new Error(`"${layer.title}" is offered only in geographic coordinates, which the browser cannot reproject; try the desktop app.`);
  }
  throw new Error(
    `"${layer.title}" is not offered in Web Mercator (EPSG:3857) or WGS 84 (EPSG:4326), so Quillmor cannot draw it.` +
      (list ? ` The service offers: ${list}.` : ''),
  );
}

const INFO_PREFERENCE = ['application/geo+json', 'application/vnd.ogc.gml', 'application/vnd.ogc.gml/3.1.1', 'text/xml', 'application/json', 'text/plain', 'text/html'];

export function identifyFormat(formats: string[]): string | undefined {
  return INFO_PREFERENCE.find((f) => formats.includes(f)) ?? formats[0];
}

function legendFor(serviceUrl: string, capabilities: WmsCapabilities, layer: ServiceLayer): string {
  return (
    layer.legendUrl ??
    requestUrl(serviceUrl, {
      SERVICE: 'WMS',
      REQUEST: 'GetLegendGraphic',
      VERSION: capabilities.version,
      LAYER: layer.name,
      FORMAT: 'image/png',
      ...(capabilities.version === '1.3.0' ? { SLD_VERSION: '1.1.0' } : {}),
    })
  );
}

/** The map display of one WMS layer. */
export function wmsLayerDisplay(serviceUrl: string, capabilities: WmsCapabilities, layer: ServiceLayer): WebTilesDisplay {
  const crs = chooseWmsCrs(layer);
  const format = capabilities.mapFormats.includes('image/png') ? 'image/png' : (capabilities.mapFormats.find((f) => f.startsWith('image/')) ?? 'image/png');
  const display = wmsDisplay(getMapTemplate({ serviceUrl, layers: layer.name, crs, version: capabilities.version, format }));
  const infoFormat = layer.queryable ? identifyFormat(capabilities.infoFormats) : undefined;
  return {
    ...display,
    ...(layer.bounds ? { bounds: layer.bounds } : {}),
    wms: {
      serviceUrl,
      version: capabilities.version,
      layers: layer.name,
      crs,
      ...(infoFormat ? { infoFormat } : {}),
      legendUrl: legendFor(serviceUrl, capabilities, layer),
    },
  };
}

const jsonFormat = (formats: string[]) =>
  formats.find((f) => /geo\+?json/i.test(f)) ?? formats.find((f) => /json/i.test(f));

/** The GetFeature address of a feature type: GeoJSON where the service offers it, else GML; in degrees. */
export function getFeatureUrl(serviceUrl: string, capabilities: WfsCapabilities, layer: ServiceLayer): string {
  const v2 = capabilities.version === '2.0.0';
  const format = jsonFormat(capabilities.outputFormats);
  return requestUrl(serviceUrl, {
    SERVICE: 'WFS',
    REQUEST: 'GetFeature',
    VERSION: capabilities.version,
    [v2 ? 'TYPENAMES' : 'TYPENAME']: layer.name,
    ...(format ? { OUTPUTFORMAT: format } : {}),
    // Degrees, longitude first, as GeoJSON and the map want them, whatever
    // system the layer is stored in (services reproject on request).
    SRSNAME: 'EPSG:4326',
  });
}

/** The features of a GetFeature answer (GeoJSON or GML). */
export function readFeatureAnswer(text: string): FeatureCollection {
  const start = text.trimStart();
  if (start.startsWith('{')) return parseGeoJson(start);
  const doc = parseXml(start, 'WFS feature');
  const problem = exceptionText(doc);
  if (problem !== null) throw new Error(`The service reported an error: ${problem}`);
  return readGmlFeatures(doc);
}

export interface CoverageDescription {
  width: number;
  height: number;
  /** Axis labels of the grid, for SCALESIZE (WCS 2.0). */
  axes: [string, string];
}

export function describeCoverageUrl(serviceUrl: string, capabilities: WcsCapabilities, id: string): string {
  return capabilities.version === '2.0.1'
    ? requestUrl(serviceUrl, { SERVICE: 'WCS', VERSION: '2.0.1', REQUEST: 'DescribeCoverage', COVERAGEID: id })
    : requestUrl(serviceUrl, { SERVICE: 'WCS', VERSION: '1.1.1', REQUEST: 'DescribeCoverage', IDENTIFIERS: id });
}

export function parseCoverageDescription(text: string): CoverageDescription {
  const doc = parseXml(text, 'WCS coverage description');
  const problem = exceptionText(doc);
  if (problem !== null) throw new Error(`The service reported an error: ${problem}`);
  const envelope = descendants(doc, 'GridEnvelope')[0];
  const low = envelope ? childText(envelope, 'low').split(/\s+/).map(Number) : [];
  const high = envelope ? childText(envelope, 'high').split(/\s+/).map(Number) : [];
  const size = (i: number) => (Number.isFinite(high[i]) && Number.isFinite(low[i]) ? high[i] - low[i] + 1 : 512);
  const labels = textOf(descendants(doc, 'axisLabels').find((e) => e.parentElement?.localName === 'RectifiedGrid') ?? null).split(/\s+/);
  const grid = descendants(doc, 'RectifiedGrid')[0];
  const gridLabels = grid ? (grid.getAttribute('axisLabels') ?? textOf(child(grid, 'axisLabels'))).split(/\s+/) : labels;
  const axes: [string, string] = gridLabels.length >= 2 && gridLabels[0] ? [gridLabels[0], gridLabels[1]] : ['x', 'y'];
  return { width: size(0), height: size(1), axes };
}

export async function describeCoverage(serviceUrl: string, capabilities: WcsCapabilities, id: string, signal?: AbortSignal) {
  const text = await fetchServiceText(describeCoverageUrl(serviceUrl, capabilities, id), {
    maxBytes: WCS_METADATA_LIMIT_BYTES,
    wcs: true,
    ...(signal ? { signal } : {}),
  });
  return parseCoverageDescription(text);
}

/** The GetCoverage address of a GeoTIFF of the chosen size (1 to 4096 pixels a side). */
export function getCoverageUrl(
  serviceUrl: string,
  capabilities: WcsCapabilities,
  layer: ServiceLayer,
  size: { width: number; height: number; axes: [string, string] },
): string {
  checkCoverageSize(size.width, size.height);
  if (capabilities.version === '2.0.1') {
    return requestUrl(serviceUrl, {
      SERVICE: 'WCS',
      VERSION: '2.0.1',
      REQUEST: 'GetCoverage',
      COVERAGEID: layer.name,
      FORMAT: 'image/tiff',
      SCALESIZE: `${size.axes[0]}(${size.width}),${size.axes[1]}(${size.height})`,
      // In degrees, which the map can place whatever system the coverage is stored in.
      OUTPUTCRS: 'http://www.opengis.net/def/crs/EPSG/0/4326',
    });
  }
  // A WCS 1.1 GetCoverage answers a multipart document; the 1.0 form of the
  // same request, which such services also answer, returns the GeoTIFF itself.
  const [west, south, east, north] = layer.bounds ?? [-180, -90, 180, 90];
  return requestUrl(serviceUrl, {
    SERVICE: 'WCS',
    VERSION: '1.0.0',
    REQUEST: 'GetCoverage',
    COVERAGE: layer.name,
    CRS: 'EPSG:4326',
    BBOX: [west, south, east, north].join(','),
    WIDTH: String(size.width),
    HEIGHT: String(size.height),
    FORMAT: 'GeoTIFF',
  });
}

/** The picture of a WCS GetCoverage request's GeoTIFF. */
export async function coverageDisplay(url: string, signal?: AbortSignal): Promise<ImageDisplay> {
  const bytes = await fetchCoverage(url, signal);
  return geotiffDisplay(bytes.slice().buffer as ArrayBuffer);
}
