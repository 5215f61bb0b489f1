import { describe, expect, it } from 'vitest';
import { recogniseServiceKind } from './serviceKind';

describe('the kind of a service address', () => {
  it.each([
    ['https://maps.example/ows?service=WMS&request=GetCapabilities', 'wms'],
    ['https://maps.example/ows?SERVICE=wfs', 'wfs'],
    ['https://maps.example/geoserver/wcs', 'wcs'],
    ['https://maps.example/cgi-bin/mapserv/city/ogcapi', 'ogcapi'],
    ['https://api.example/collections/roads/items', 'ogcapi'],
    ['https://data.example/csw?x=1', 'csw'],
    ['https://data.example/files/walks.KMZ', 'kml'],
    ['https://maps.example/arcgis/rest/services', null],
    ['not an address', null],
  ])('%s is %s', (address, kind) => {
    expect(recogniseServiceKind(address)).toBe(kind);
  });
});
