import { describe, expect, it } from 'vitest';
import { getMapTemplate } from './webTiles';
import { geographicRequest, wmsTileUrl, xyzTileSource, xyzTileUrl } from './tileProtocols';

describe('tile protocol addresses', () => {
  it('carry an XYZ template and give back the tile address', () => {
    const address = xyzTileUrl('https://t.example/{z}/{x}/{-y}.png?key=a&b=1').replace('{z}/{x}/{y}', '3/2/1');
    expect(xyzTileSource(address)).toBe('https://t.example/3/2/6.png?key=a&b=1');
    expect(() => xyzTileSource('quillmor-xyz://tile/3/2?url=x')).toThrow('Invalid XYZ tile coordinates.');
    expect(() => xyzTileSource('quillmor-xyz://tile/3/2/1')).toThrow('Invalid XYZ tile URL.');
  });

  it('leave the WMS bounding-box placeholder unencoded for the map', () => {
    const getMap = getMapTemplate({ serviceUrl: 'https://wms.example/ows?map=a b', layers: 'roads', crs: 'EPSG:3857' });
    expect(getMap.endsWith('&BBOX={bbox-epsg-3857}')).toBe(true);
    const tile = wmsTileUrl(getMap);
    expect(tile.startsWith('quillmor-wms://tile?url=https%3A%2F%2Fwms.example%2Fows%3Fmap%3Da')).toBe(true);
    expect(tile.endsWith('%26BBOX%3D{bbox-epsg-3857}')).toBe(true);
    expect(wmsTileUrl(tile)).toBe(tile);
    expect(() => wmsTileUrl('ftp://wms.example/')).toThrow('Invalid WMS tile URL.');
  });

  it('rewrite a Web Mercator BBOX to degrees for geographic layers, latitude first in WMS 1.3', () => {
    const half = 20037508.342789244;
    const url = (crs: string, version = '1.3.0') =>
      `https://wms.example/?VERSION=${version}&CRS=${crs}&SRS=${crs}&WIDTH=256&HEIGHT=256&BBOX=0,0,${half},${half}`;
    const bbox = (request: { url: string } | null) =>
      new URL(request!.url).searchParams.get('BBOX')!.split(',').map((n) => Number(Number(n).toFixed(6))).join(',');
    expect(bbox(geographicRequest(url('EPSG:4326')))).toBe('0,0,85.051129,180');
    expect(bbox(geographicRequest(url('CRS:84')))).toBe('0,0,180,85.051129');
    expect(bbox(geographicRequest(url('EPSG:4326', '1.1.1')))).toBe('0,0,180,85.051129');
    expect(geographicRequest(url('EPSG:3857'))).toBeNull();
  });
});
