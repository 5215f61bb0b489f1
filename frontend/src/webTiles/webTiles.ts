// Raster tile layers of web services (XYZ templates and WMS GetMap), as map
// sources: in the shell through the native tile protocols, in a browser
// straight from the service.
import type { SourceSpecification } from 'maplibre-gl';
import type { WebTilesDisplay } from '../layers/model';
import { isNativeShell } from '../native/bridge';
import { wmsTileUrl, xyzTileUrl } from './tileProtocols';

export interface WmsLayerRequest {
  serviceUrl: string;
  layers: string;
  crs: string;
  version?: '1.3.0' | '1.1.1';
  format?: string;
}

/** The GetMap address of a 256-pixel tile, its BBOX left as "{bbox-epsg-3857}". */
export function getMapTemplate({ serviceUrl, layers, crs, version = '1.3.0', format = 'image/png' }: WmsLayerRequest): string {
  const url = new URL(serviceUrl);
  const keep = [...url.searchParams].filter(
    ([key]) => !['service', 'request', 'version', 'layers', 'styles', 'format', 'transparent', 'crs', 'srs', 'width', 'height', 'bbox'].includes(key.toLowerCase()),
  );
  const params = new URLSearchParams(keep);
  params.set('SERVICE', 'WMS');
  params.set('REQUEST', 'GetMap');
  params.set('VERSION', version);
  params.set('LAYERS', layers);
  params.set('STYLES', '');
  params.set('FORMAT', format);
  params.set('TRANSPARENT', 'true');
  params.set(version === '1.3.0' ? 'CRS' : 'SRS', crs);
  params.set('WIDTH', '256');
  params.set('HEIGHT', '256');
  url.search = params.toString();
  return `${url.toString()}&BBOX={bbox-epsg-3857}`;
}

export function wmsDisplay(getMapUrl: string, native = isNativeShell()): WebTilesDisplay {
  return { kind: 'web-tiles', tiles: [native ? wmsTileUrl(getMapUrl) : getMapUrl], tileSize: 256, address: getMapUrl };
}

export function xyzDisplay(
  source: { template: string; resolvedFrom?: string; tileSize?: number; minzoom?: number; maxzoom?: number; attribution?: string },
  native = isNativeShell(),
): WebTilesDisplay {
  const flipped = source.template.includes('{-y}');
  return {
    kind: 'web-tiles',
    // In a browser the map fetches the template itself, rows counted from the south for "{-y}".
    tiles: [native ? xyzTileUrl(source.template) : source.template.replace('{-y}', '{y}')],
    tileSize: source.tileSize ?? 256,
    ...(!native && flipped ? { scheme: 'tms' as const } : {}),
    ...(source.minzoom !== undefined ? { minzoom: source.minzoom } : {}),
    ...(source.maxzoom !== undefined ? { maxzoom: source.maxzoom } : {}),
    ...(source.attribution ? { attribution: source.attribution } : {}),
    address: source.resolvedFrom ?? source.template,
    ...(source.resolvedFrom ? { resolved: source.template } : {}),
  };
}

export function webTilesSource(display: WebTilesDisplay): SourceSpecification {
  const { tiles, tileSize, scheme, minzoom, maxzoom, attribution } = display;
  return {
    type: 'raster',
    tiles,
    tileSize,
    ...(scheme ? { scheme } : {}),
    ...(minzoom !== undefined ? { minzoom } : {}),
    ...(maxzoom !== undefined ? { maxzoom } : {}),
    ...(attribution ? { attribution } : {}),
  };
}
