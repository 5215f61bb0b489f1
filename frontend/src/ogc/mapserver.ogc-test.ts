// The page's OGC modules against the loopback MapServer (WMS, WFS, WCS, OGC
// API - Features, KML output) and the recorded catalogue.
import { fromArrayBuffer } from 'geotiff';
import { beforeEach, describe, expect, it } from 'vitest';
import { installLoopbackShell, OGC_BASE } from '../testing/loopbackShell';
import { capabilitiesUrl, parseWcsCapabilities, parseWfsCapabilities, parseWmsCapabilities, type ServiceLayer } from './capabilities';
import { catalogueGeoJson, geoJsonLink, searchCatalogue } from './catalogue';
import { kmlFromUrl } from './kmlUrl';
import { listCollections, loadItems } from './ogcApi';
import { fetchCoverage, fetchServiceDocument, fetchServiceText, fetchWfsFeatures } from './serviceFetch';
import { describeCoverage, getCoverageUrl, getFeatureUrl, readFeatureAnswer, wmsLayerDisplay } from './serviceLayers';
import { identifyAt } from './wmsIdentify';

const MAPSERVER = `${OGC_BASE}/mapserv`;
const names = (layers: ServiceLayer[]) => layers.map((l) => l.name);
const townNames = (features: { properties: unknown }[]) => features.map((f) => (f.properties as { name: string }).name).sort();

beforeEach(() => {
  installLoopbackShell();
});

describe('MapServer', () => {
  it('lists its WMS layers with titles, abstracts, extents and the Web Mercator system inherited from the map', async () => {
    const wms = parseWmsCapabilities(await fetchServiceText(capabilitiesUrl(MAPSERVER, 'wms')));
    expect(wms.version).toBe('1.3.0');
    expect(wms.layers.map(({ name, title, abstract, bounds }) => ({ name, title, abstract, bounds }))).toEqual([
      { name: 'quillmor', title: 'Quillmor test services', abstract: 'Small fixtures for the OGC tests', bounds: [-180, -90, 180, 90] },
      { name: 'towns', title: 'Towns', abstract: 'Lisbon and Cape Town', bounds: [-9.14, -33.92, 18.42, 38.72] },
      { name: 'red_square', title: 'Red square', abstract: 'One colour over forty degrees around the origin', bounds: [-40, -40, 40, 40] },
    ]);
    const towns = wms.layers[1];
    expect(towns.crs).toContain('EPSG:3857');
    const display = wmsLayerDisplay(MAPSERVER, wms, towns);
    expect(display.wms).toMatchObject({ crs: 'EPSG:3857', infoFormat: 'application/vnd.ogc.gml', layers: 'towns' });
    const legend = await fetchServiceDocument(display.wms!.legendUrl!);
    expect([...legend.bytes.subarray(1, 4)]).toEqual([0x50, 0x4e, 0x47]); // "PNG"
  });

  it('answers GetFeatureInfo at Lisbon with its name, in Web Mercator and in degrees', async () => {
    const wms = parseWmsCapabilities(await fetchServiceText(capabilitiesUrl(MAPSERVER, 'wms')));
    const info = wmsLayerDisplay(MAPSERVER, wms, wms.layers[1]).wms!;
    const view = { west: -20, south: 30, east: 0, north: 50, width: 200, height: 200 };
    // Lisbon's place on a 200-pixel view of 20 degrees: x from its longitude,
    // y from its Mercator latitude (Web Mercator) or from its latitude (degrees).
    const mercatorRow = (lat: number) => Math.log(Math.tan(Math.PI / 4 + (lat * Math.PI) / 360));
    const y = ((mercatorRow(50) - mercatorRow(38.72)) / (mercatorRow(50) - mercatorRow(30))) * 200;
    const point = { x: ((-9.14 + 20) / 20) * 200, y, lon: -9.14, lat: 38.72 };
    for (const crs of ['EPSG:3857', 'EPSG:4326']) {
      const found = await identifyAt({ ...info, crs }, view, point);
      expect(found.features.map((f) => f.properties)).toEqual([{ name: 'Lisbon' }]);
    }
    const nothing = await identifyAt(info, view, { ...point, x: 5, y: 5, lon: -19.5, lat: 49.5 });
    expect(nothing.features).toEqual([]);
  });

  it('gives the features of its WFS layer, as GeoJSON and as GML', async () => {
    const wfs = parseWfsCapabilities(await fetchServiceText(capabilitiesUrl(MAPSERVER, 'wfs')));
    expect(wfs.version).toBe('2.0.0');
    expect(names(wfs.layers)).toEqual(['ms:towns']);
    const json = readFeatureAnswer(await fetchWfsFeatures(getFeatureUrl(MAPSERVER, wfs, wfs.layers[0])));
    expect(townNames(json.features)).toEqual(['Cape Town', 'Lisbon']);
    expect(json.features.find((f) => f.properties?.name === 'Lisbon')?.geometry).toEqual({ type: 'Point', coordinates: [-9.14, 38.72] });
    const gml = readFeatureAnswer(await fetchWfsFeatures(getFeatureUrl(MAPSERVER, { ...wfs, outputFormats: [] }, wfs.layers[0])));
    expect(townNames(gml.features)).toEqual(['Cape Town', 'Lisbon']);
    expect(gml.features.find((f) => f.properties?.name === 'Lisbon')?.geometry).toEqual({ type: 'Point', coordinates: [-9.14, 38.72] });
  });

  it('gives the items of its OGC API collection page by page', async () => {
    const collections = await listCollections(`${MAPSERVER}/quillmor/ogcapi`);
    expect(collections.map(({ name, title, bounds }) => ({ name, title, bounds }))).toEqual([
      { name: 'towns', title: 'Towns', bounds: [-9.14, -33.92, 18.42, 38.72] },
    ]);
    const all = await loadItems(collections[0].itemsUrl!);
    const paged = await loadItems(collections[0].itemsUrl!, { pageSize: 1 });
    expect(townNames(all.data.features)).toEqual(['Cape Town', 'Lisbon']);
    expect(paged).toEqual(all);
  });

  it('gives a GeoTIFF of the chosen size of its WCS coverage, and the exception text for an unknown one', async () => {
    const wcs = parseWcsCapabilities(await fetchServiceText(capabilitiesUrl(MAPSERVER, 'wcs'), { wcs: true }));
    expect(names(wcs.layers)).toEqual(['red_square']);
    const description = await describeCoverage(MAPSERVER, wcs, 'red_square');
    expect(description).toMatchObject({ width: 256, height: 256 });
    const bytes = await fetchCoverage(getCoverageUrl(MAPSERVER, wcs, wcs.layers[0], { width: 64, height: 32, axes: description.axes }));
    const image = await (await fromArrayBuffer(bytes.slice().buffer as ArrayBuffer)).getImage();
    expect([image.getWidth(), image.getHeight()]).toEqual([64, 32]);
    expect(image.getBoundingBox().map(Math.round)).toEqual([-40, -40, 40, 40]);
    const [red, green, blue] = (await image.readRasters({ window: [32, 16, 33, 17] })) as unknown as number[][];
    expect([red[0], green[0], blue[0]]).toEqual([200, 60, 30]);
    // The form used for WCS 1.1 services; MapServer answers its errors with status 200 and a report.
    const v11 = { ...wcs, version: '1.1.1' as const };
    const old = await fetchCoverage(getCoverageUrl(MAPSERVER, v11, wcs.layers[0], { width: 16, height: 16, axes: ['x', 'y'] }));
    expect((await (await fromArrayBuffer(old.slice().buffer as ArrayBuffer)).getImage()).getWidth()).toBe(16);
    const missing = getCoverageUrl(MAPSERVER, v11, { ...wcs.layers[0], name: 'nothing_here' }, { width: 8, height: 8, axes: ['x', 'y'] });
    await expect(fetchCoverage(missing)).rejects.toThrow(/^The service did not return a valid GeoTIFF\.: msWCSGetCoverage\(\).*COVERAGE=nothing_here not found/);
  });

  it('draws its layer as KML and as KMZ, read by address', async () => {
    for (const [format, fileName] of [['application/vnd.google-earth.kml+xml', 'mapserv.kml'], ['application/vnd.google-earth.kmz', 'mapserv.kmz']]) {
      const url = `${MAPSERVER}?SERVICE=WMS&REQUEST=GetMap&VERSION=1.3.0&LAYERS=towns&STYLES=&CRS=EPSG:4326&BBOX=-90,-180,90,180&WIDTH=512&HEIGHT=256&FORMAT=${encodeURIComponent(format)}`;
      const { fileName: named, data } = await kmlFromUrl(url);
      expect(named).toBe(fileName);
      expect(data.features.map((f) => f.geometry)).toEqual([
        { type: 'Point', coordinates: [-9.14, 38.72] },
        { type: 'Point', coordinates: [18.42, -33.92] },
      ]);
    }
  });
});

describe('the recorded catalogue', () => {
  it('answers a keyword search with 20 records, whose GeoJSON resource is the towns layer', async () => {
    const found = await searchCatalogue(`${OGC_BASE}/csw`, 'towns');
    expect(found).toMatchObject({ filteredHere: false, matched: 137 });
    expect(found.records).toHaveLength(20);
    const record = found.records.find((r) => geoJsonLink(r))!;
    const data = await catalogueGeoJson(geoJsonLink(record)!.url);
    expect(townNames(data.features)).toEqual(['Cape Town', 'Lisbon']);
  });

  it('is searched through its first 100 records when it refuses keyword searches', async () => {
    const found = await searchCatalogue(`${OGC_BASE}/csw/no-filter`, 'harbours');
    expect(found.filteredHere).toBe(true);
    expect(found.records).toHaveLength(10);
    expect(found.records.every((r) => r.title.startsWith('Harbours'))).toBe(true);
  });
});
