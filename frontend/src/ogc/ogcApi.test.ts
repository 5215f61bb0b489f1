import { describe, expect, it } from 'vitest';
import { installFakeShell } from '../testing/fakeShell';
import { collectionsUrl, fetchOgcJson, firstItemsPage, listCollections, loadItems, MAX_PAGES, vectorTiles } from './ogcApi';

const point = { type: 'Feature', properties: {}, geometry: { type: 'Point', coordinates: [0, 0] } };
const page = (next?: string) => ({
  type: 'FeatureCollection',
  features: [point],
  links: next ? [{ rel: 'next', type: 'application/geo+json', href: next }] : [],
});

describe('OGC API - Features items', () => {
  it('follow same-origin next links (relative ones too) to the last page', async () => {
    const asked: string[] = [];
    const answers: Record<string, unknown> = {
      'https://api.example/c/items?f=json&limit=1000': page('items?offset=1'),
      'https://api.example/c/items?offset=1': page('https://api.example/c/items?offset=2'),
      'https://api.example/c/items?offset=2': page(),
    };
    const load = await loadItems('https://api.example/c/items', { fetchPage: async (url) => (asked.push(url), answers[url]) });
    expect(load).toEqual({ data: { type: 'FeatureCollection', features: [point, point, point] } });
    expect(asked).toHaveLength(3);
  });

  it('stop at a next link on another origin, after 200 pages, and after 60 seconds, keeping what was read', async () => {
    const foreign = await loadItems('https://api.example/c/items', { fetchPage: async () => page('https://elsewhere.example/c/items?offset=1') });
    expect(foreign.data.features).toHaveLength(1);
    expect(foreign.stopped).toMatch(/another server \(https:\/\/elsewhere\.example\)/);

    let pages = 0;
    const endless = await loadItems('https://api.example/c/items', { fetchPage: async () => (pages++, page(`https://api.example/c/items?p=${pages}`)) });
    expect([pages, endless.data.features.length]).toEqual([MAX_PAGES, MAX_PAGES]);
    expect(endless.stopped).toMatch(/after 200 pages/);

    let clock = 0;
    const slow = await loadItems('https://api.example/c/items', {
      now: () => clock,
      fetchPage: async () => ((clock += 25_000), page(`https://api.example/c/items?t=${clock}`)),
    });
    expect(slow.data.features).toHaveLength(3);
    expect(slow.stopped).toMatch(/after 60 seconds/);
  });

  it('ask at most 1000 items a page, as JSON', () => {
    expect(firstItemsPage('https://api.example/c/items?f=geojson', 5000)).toBe('https://api.example/c/items?f=geojson&limit=1000');
    expect(firstItemsPage('https://api.example/c/items', 10)).toBe('https://api.example/c/items?f=json&limit=10');
  });

  it('find the collections of a landing page, a collection list or a collection', () => {
    for (const address of ['https://api.example/ogc', 'https://api.example/ogc/collections/', 'https://api.example/ogc/collections/towns/items?x=1']) {
      expect(collectionsUrl(address)).toMatch(/^https:\/\/api\.example\/ogc\/collections\?(x=1&)?f=json$/);
    }
  });

  it("turn a JSON error object into its message", async () => {
    installFakeShell({ fetch_url_bytes: () => [...new TextEncoder().encode('{"error":{"message":"Collection is offline"}}')] });
    await expect(fetchOgcJson('https://api.example/c', 'OGC API - Features items')).rejects.toThrow('Collection is offline');
  });
});

describe('OGC API vector tiles', () => {
  it('are offered for collections without items and read as a Web Mercator tile template', async () => {
    const documents: Record<string, unknown> = {
      'https://api.example/collections?f=json': {
        collections: [
          { id: 'roads', itemType: 'feature', links: [] },
          { id: 'relief', itemType: 'coverage', links: [] },
          { id: 'land', itemType: 'tiles', links: [{ rel: 'http://www.opengis.net/def/rel/ogc/1.0/tilesets-vector', href: 'collections/land/tiles' }] },
        ],
      },
      'https://api.example/collections/land/tiles?f=json': {
        tilesets: [
          { tileMatrixSetURI: 'http://www.opengis.net/def/tilematrixset/OGC/1.0/WorldCRS84Quad', links: [{ rel: 'self', href: 'land/tiles/WorldCRS84Quad' }] },
          { tileMatrixSetURI: 'http://www.opengis.net/def/tilematrixset/OGC/1.0/WebMercatorQuad', links: [{ rel: 'self', href: 'tiles/WebMercatorQuad' }] },
        ],
      },
      'https://api.example/collections/land/tiles/WebMercatorQuad?f=json': {
        layers: [{ id: 'land' }, { id: 'coast' }],
        tileMatrixSetLimits: [{ tileMatrix: '0' }, { tileMatrix: '7' }],
        links: [{ rel: 'item', type: 'application/vnd.mapbox-vector-tile', href: 'WebMercatorQuad/{tileMatrix}/{tileRow}/{tileCol}?f=mvt' }],
      },
    };
    installFakeShell({
      fetch_url_bytes: (args) => {
        const url = (args as { url: string }).url;
        if (!(url in documents)) return Promise.reject(`Request failed with status 404 Not Found (${url})`);
        return [...new TextEncoder().encode(JSON.stringify(documents[url]))];
      },
    });
    const collections = await listCollections('https://api.example/');
    expect(collections.map((c) => [c.name, !!c.itemsUrl, c.tilesetsUrl ?? null])).toEqual([
      ['roads', true, null],
      ['land', false, 'https://api.example/collections/land/tiles'],
    ]);
    await expect(vectorTiles(collections[1].tilesetsUrl!)).resolves.toEqual({
      template: 'https://api.example/collections/land/tiles/WebMercatorQuad/{z}/{y}/{x}?f=mvt',
      sourceLayers: ['land', 'coast'],
      minzoom: 0,
      maxzoom: 7,
    });
  });
});
