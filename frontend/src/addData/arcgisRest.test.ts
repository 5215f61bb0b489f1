import { afterEach, describe, expect, it, vi } from 'vitest';
import { listServiceLayers, readLayerFeatures, serviceAddress } from './arcgisRest';

const point = (i: number) => ({ type: 'Feature', properties: { i }, geometry: { type: 'Point', coordinates: [i, 0] } });

afterEach(() => vi.unstubAllGlobals());

describe('ArcGIS REST services', () => {
  it.each([
    ['https://gis.example/arcgis/rest/services/Ports/FeatureServer/?f=json', 'https://gis.example/arcgis/rest/services/Ports/FeatureServer'],
    ['http://gis.example/a/MapServer', 'http://gis.example/a/MapServer'],
  ])('takes %s as the service %s', (text, address) => expect(serviceAddress(text)).toBe(address));

  it.each(['https://gis.example/a/ImageServer', 'ftp://gis.example/a/MapServer', 'not an address'])('refuses %s', (text) =>
    expect(() => serviceAddress(text)).toThrow('Enter the address of an ArcGIS FeatureServer or MapServer.'),
  );

  it('lists layers with the token and reports a service error object', async () => {
    const fetched: string[] = [];
    vi.stubGlobal('fetch', async (url: string) => {
      fetched.push(url);
      return new Response(JSON.stringify({ layers: [{ id: 0, name: 'Ports', geometryType: 'esriGeometryPoint' }, { id: 'x' }] }));
    });
    expect(await listServiceLayers('https://gis.example/a/FeatureServer', ' t0k ')).toEqual([
      { id: 0, name: 'Ports', geometryType: 'esriGeometryPoint' },
    ]);
    expect(fetched).toEqual(['https://gis.example/a/FeatureServer?f=json&token=t0k']);

    vi.stubGlobal('fetch', async () => new Response(JSON.stringify({ error: { code: 499, message: 'Token Required', details: [] } })));
    await expect(listServiceLayers('https://gis.example/a/FeatureServer')).rejects.toThrow('Token Required');
  });

  it('reads a layer page by page at its maximum record count', async () => {
    const offsets: string[] = [];
    vi.stubGlobal('fetch', async (url: string) => {
      const query = new URL(url).searchParams;
      if (!url.includes('/query')) return new Response(JSON.stringify({ maxRecordCount: 2 }));
      offsets.push(`${query.get('resultOffset')}/${query.get('resultRecordCount')}`);
      const offset = Number(query.get('resultOffset'));
      const features = [point(offset), point(offset + 1)].filter((f) => f.properties.i < 5);
      return new Response(JSON.stringify({ type: 'FeatureCollection', features, exceededTransferLimit: features.length === 2 }));
    });
    const counts: number[] = [];
    const collection = await readLayerFeatures('https://gis.example/a/FeatureServer', 3, '', (n) => counts.push(n));
    expect(collection.features.map((f) => f.properties?.i)).toEqual([0, 1, 2, 3, 4]);
    expect(offsets).toEqual(['0/2', '2/2', '4/2']);
    expect(counts).toEqual([2, 4, 5]);
  });
});
