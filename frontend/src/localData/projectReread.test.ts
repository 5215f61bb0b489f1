import type { FeatureCollection } from 'geojson';
import { describe, expect, it, vi } from 'vitest';
import { createLayer, NO_FEATURES, WCS_COVERAGE_KIND, type ImageDisplay, type UserLayer } from '../layers/model';
import { mbtilesTileUrl } from '../mbtiles/tileAddress';
import { PENDING_PICTURE } from '../project/projectFile';
import { VectorLoadCancelledError } from '../native/localFiles';
import { chooseAgainWarning, goneFilesWarning, READS_AT_ONCE, rereadLocalLayers, withSourceAt } from './projectReread';
import { featuresDigest } from './sourceCompanions';

const points = (count: number, x = 0): FeatureCollection => ({
  type: 'FeatureCollection',
  features: Array.from({ length: count }, () => ({ type: 'Feature', properties: {}, geometry: { type: 'Point', coordinates: [x, 0] } })),
});

// What the path load throws for a file that is gone, as the shell words it.
const GONE = 'Could not convert this vector file with DuckDB-WASM. Could not read local file: No such file or directory (os error 2)';

interface Expected {
  read?: number;
  changed?: string;
  gone?: string[];
  failed?: number;
}

describe('rereadLocalLayers', () => {
  it.each<[string, string, Expected]>([
    ['a file read again gives its current features', 'read', { read: 1 }],
    ['a file of another number of features keeps the saved ones', 'more', { changed: 'Its file now holds 4 features where the project saved 1' }],
    ['a gone file names the layer and keeps its data', GONE, { gone: ['roads'] }],
    ['another failure is reported on the layer', 'Could not convert this vector file with DuckDB-WASM. Unexpected token', { failed: 1 }],
    ['the person declining a large file is no failure', 'cancel', {}],
  ])('%s', async (_case, answer, expected) => {
    const layer = createLayer('roads', points(1), { sourcePath: '/data/roads.geojson' });
    const outcome = await rereadLocalLayers([layer], async () => {
      if (answer === 'read') return points(1, 5);
      if (answer === 'more') return points(4);
      if (answer === 'cancel') throw new VectorLoadCancelledError();
      throw new Error(answer);
    });
    expect(outcome.read.map((r) => r.data.features.length)).toEqual(expected.read ? [expected.read] : []);
    expect(outcome.changed.map((c) => c.problem)).toEqual(expected.changed ? [expected.changed] : []);
    expect(outcome.gone).toEqual(expected.gone ?? []);
    expect(outcome.failed).toHaveLength(expected.failed ?? 0);
  });

  it('reads a layer saved without features, to be read from its file, with no notice of a change', async () => {
    const layer = createLayer('roads', NO_FEATURES, { sourcePath: '/data/roads.geojson' });
    const outcome = await rereadLocalLayers([layer], async () => points(40), { companions: async () => null });
    expect(outcome.read.map((r) => [r.id, r.data.features.length])).toEqual([[layer.id, 40]]);
    expect(outcome.changed).toEqual([]);
  });

  it('reads only layers from local vector files, and every one of them', async () => {
    const asked: string[] = [];
    const layers = [
      createLayer('roads', points(1), { sourcePath: '/data/roads.geojson' }),
      createLayer('drawn', points(1)),
      createLayer('tiles', NO_FEATURES, {
        sourcePath: '/data/t.mbtiles',
        display: { kind: 'image', url: 'x', coordinates: [[0, 0], [1, 0], [1, 1], [0, 1]] },
      }),
      createLayer('rivers', points(1), { sourcePath: '/gone/rivers.shp' }),
      createLayer('lakes', points(1), { sourcePath: '/gone/lakes.gpkg' }),
    ];
    const outcome = await rereadLocalLayers(layers, async (path) => {
      asked.push(path);
      if (path.startsWith('/gone/')) throw new Error(GONE);
      return points(1);
    });
    expect(asked).toEqual(['/data/roads.geojson', '/gone/rivers.shp', '/gone/lakes.gpkg']);
    expect(outcome.read.map((r) => r.id)).toEqual([layers[0].id]);
    expect(outcome.gone).toEqual(['rivers', 'lakes']);
  });

  it('reads a few sources at once and lists them in the order of the layers', async () => {
    const layers = Array.from({ length: 2 * READS_AT_ONCE }, (_, i) =>
      createLayer(`layer ${i}`, points(1), { sourcePath: i % 3 ? `/data/${i}.geojson` : `/gone/${i}.geojson` }),
    );
    let running = 0;
    let most = 0;
    const outcome = await rereadLocalLayers(layers, async (path) => {
      running += 1;
      most = Math.max(most, running);
      // Later layers end first.
      await new Promise((done) => setTimeout(done, 100 - Number(/(\d+)\./.exec(path)?.[1])));
      running -= 1;
      if (path.startsWith('/gone/')) throw new Error(GONE);
      return points(1);
    });
    expect(most).toBeGreaterThan(1);
    expect(most).toBe(READS_AT_ONCE);
    expect(outcome.read.map((r) => r.id)).toEqual(layers.filter((_, i) => i % 3).map((layer) => layer.id));
    expect(outcome.gone).toEqual(layers.filter((_, i) => i % 3 === 0).map((layer) => layer.name));
  });

  it('keeps the saved features of a layer whose file reads otherwise, and of one saved with edits', async () => {
    const typed = (berths: unknown): FeatureCollection => ({
      type: 'FeatureCollection',
      features: [{ type: 'Feature', properties: { berths }, geometry: { type: 'Point', coordinates: [0, 0] } }],
    });
    const quays = createLayer('quays', typed(12), { sourcePath: '/data/quays.gml', metadata: { sourceCompanions: { xsd: 'aa' } } });
    const edited = { ...createLayer('legs', typed(3), { sourcePath: '/data/legs.csv' }), savedData: NO_FEATURES };
    const outcome = await rereadLocalLayers([quays, edited], async () => typed('12'), { companions: async () => ({}) });
    expect(outcome.read).toEqual([]);
    expect(outcome.changed).toEqual([
      {
        id: quays.id,
        name: 'quays',
        problem: "The file quays.xsd, read with this layer's file, is gone",
        data: typed('12'),
        companions: {},
      },
    ]);
    // The edits stay; what the file holds now is what they are measured against.
    expect(outcome.baseline).toEqual([{ id: edited.id, data: typed('12'), companions: {} }]);
  });

  it('keeps the saved features of a layer holding edits whose file changed since they were made', async () => {
    const file = points(2);
    const edited = (name: string, extras: Partial<UserLayer>) => ({
      ...createLayer(name, points(3), { sourcePath: `/data/${name}.shp` }),
      savedData: NO_FEATURES,
      ...extras,
    });
    const cases = [
      // The file reads as it did when the edits were made: they are measured against it.
      { layer: edited('same', { sourceDigest: await featuresDigest(file) }), change: null },
      // A project that kept no digest: nothing to compare the features with.
      { layer: edited('unknown', { sourceDigest: '' }), change: null },
      { layer: edited('rewritten', { sourceDigest: await featuresDigest(points(2, 5)) }), change: "Its file's features have changed" },
      {
        layer: edited('reprojected', { metadata: { sourceCompanions: { prj: 'aa', dbf: 'bb' } } }),
        change: "The file reprojected.prj, read with this layer's file, is gone",
      },
    ];
    const outcome = await rereadLocalLayers(
      cases.map(({ layer }) => layer),
      async () => file,
      { companions: async () => ({ dbf: 'bb', cpg: 'cc' }) },
    );
    for (const { layer, change } of cases) {
      const found = outcome.changed.find((entry) => entry.id === layer.id);
      expect(found?.problem ?? null, layer.name).toBe(change);
      expect(outcome.baseline.some((entry) => entry.id === layer.id), layer.name).toBe(change === null);
    }
  });

  it('reads a GeoPackage table layer from its own table', async () => {
    const far = createLayer('far', points(1), { sourcePath: '/data/two.gpkg', metadata: { sourceLayer: 'far' } });
    const load = vi.fn(async () => points(2));
    await rereadLocalLayers([far], load);
    expect(load).toHaveBeenCalledWith('/data/two.gpkg', 'far');
  });
});

describe('goneFilesWarning', () => {
  it('is one warning naming every layer, or none', () => {
    expect(goneFilesWarning([])).toBeNull();
    expect(goneFilesWarning(['rivers'])?.message).toBe('1 layer could not be read again');
    const two = goneFilesWarning(['rivers', 'lakes']);
    expect(two?.message).toBe('2 layers could not be read again');
    expect(two?.detail).toContain('rivers, lakes');
    expect(two?.options).toEqual({ sticky: true, dedupeKey: 'layer-source-gone:rivers\nlakes' });
  });
});

describe('rereadLocalLayers for layers drawn from other sources', () => {
  const corners: [[number, number], [number, number], [number, number], [number, number]] = [[0, 1], [1, 1], [1, 0], [0, 0]];
  const picture = (url: string): ImageDisplay => ({ kind: 'image', url, coordinates: corners });
  const mbtiles = (path: string) =>
    createLayer('tiles', NO_FEATURES, {
      display: {
        kind: 'mbtiles',
        source: { type: 'raster', tiles: [mbtilesTileUrl(path)], tileSize: 256, minzoom: 0, maxzoom: 3, bounds: null, sourceLayers: [] },
        metadata: {},
      },
    });
  const coverage = (url: string) =>
    createLayer('coverage', NO_FEATURES, { display: picture(PENDING_PICTURE), metadata: { sourceKind: WCS_COVERAGE_KIND, coverageUrl: url } });

  // What the shell says for each kind of source that is gone.
  const RASTER_GONE = 'The raster could not be loaded (status 404: could not open the file: No such file or directory).';
  const MBTILES_GONE = 'The selected MBTiles file does not exist';

  it('draws each again from its file or request, and one warning names every layer whose source is gone', async () => {
    const layers = [
      createLayer('raster', NO_FEATURES, { sourcePath: '/data/raster.tif', display: picture(PENDING_PICTURE) }),
      createLayer('gone raster', NO_FEATURES, { sourcePath: '/gone/raster.tif', display: picture(PENDING_PICTURE) }),
      mbtiles('/data/raster.mbtiles'),
      { ...mbtiles('/gone/raster.mbtiles'), name: 'gone tiles' },
      coverage('http://127.0.0.1:8790/mapserv?REQUEST=GetCoverage'),
      { ...coverage('http://127.0.0.1:9/mapserv?REQUEST=GetCoverage'), name: 'gone coverage' },
      // Saved by an earlier version without its source: nothing to draw it from.
      createLayer('lost picture', NO_FEATURES, { display: picture(PENDING_PICTURE) }),
      // A picture this page drew already is left alone.
      createLayer('drawn', NO_FEATURES, { sourcePath: '/data/other.tif', display: picture('blob:x') }),
      createLayer('rivers', points(1), { sourcePath: '/gone/rivers.geojson' }),
    ];
    const asked: string[] = [];
    const outcome = await rereadLocalLayers(
      layers,
      async (path) => {
        asked.push(path);
        throw new Error(GONE);
      },
      {
        raster: async (path) => {
          asked.push(path);
          if (path.startsWith('/gone/')) throw new Error(RASTER_GONE);
          return picture('blob:new');
        },
        mbtiles: async (path) => {
          asked.push(path);
          if (path.startsWith('/gone/')) throw new Error(MBTILES_GONE);
        },
        coverage: async (url) => {
          asked.push(url);
          if (url.includes(':9/')) throw new Error('Could not reach the service.');
          return picture('blob:coverage');
        },
      },
    );
    expect(asked).toEqual([
      '/data/raster.tif',
      '/gone/raster.tif',
      '/data/raster.mbtiles',
      '/gone/raster.mbtiles',
      'http://127.0.0.1:8790/mapserv?REQUEST=GetCoverage',
      'http://127.0.0.1:9/mapserv?REQUEST=GetCoverage',
      '/gone/rivers.geojson',
    ]);
    expect(outcome.drawn).toEqual([
      { id: layers[0].id, display: picture('blob:new') },
      { id: layers[4].id, display: picture('blob:coverage') },
    ]);
    expect(outcome.gone).toEqual(['gone raster', 'gone tiles', 'gone coverage', 'lost picture', 'rivers']);
    // A service that did not answer also says why on its layer.
    expect(outcome.failed).toEqual([{ id: layers[5].id, problem: 'Could not reach the service.' }]);
    expect(goneFilesWarning(outcome.gone)?.message).toBe('5 layers could not be read again');
  });

  it('outside the shell names an MBTiles layer of a file an earlier page opened with the layers it cannot reopen', async () => {
    const layers = [
      { ...mbtiles('browser-mbtiles-0a1b2c3d4e5f-1'), name: 'trails' },
      createLayer('lost picture', NO_FEATURES, { display: picture(PENDING_PICTURE) }),
    ];
    const outcome = await rereadLocalLayers(layers, null, {});
    expect(outcome.gone).toEqual(['trails', 'lost picture']);
    expect(goneFilesWarning(outcome.gone, false)?.detail).toContain('these layers were not read again: trails, lost picture.');
  });

  it('outside the shell reads no local file, and names the layers of a desktop project it cannot draw', async () => {
    const layers = [
      createLayer('roads', points(1), { sourcePath: '/data/roads.geojson' }),
      createLayer('raster', NO_FEATURES, { sourcePath: '/data/raster.tif', display: picture(PENDING_PICTURE) }),
      { ...mbtiles('/data/trails.mbtiles'), name: 'trails' },
    ];
    const outcome = await rereadLocalLayers(layers, null, { coverage: async () => picture('blob:x') });
    // The vector layer shows its saved features; the others show nothing, so they are named.
    expect(outcome).toEqual({ read: [], baseline: [], changed: [], drawn: [], failed: [], gone: ['raster', 'trails'], moved: [], chooseAgain: [] });
    expect(goneFilesWarning(outcome.gone, false)?.detail).toContain('these layers were not read again: raster, trails.');
  });

  // The shell's refusal of a GeoTIFF nobody picked on this machine.
  const UNPICKED = (path: string) =>
    `Refusing to expose "${path}": neither the file nor its imported project was selected by the user`;

  it('looks for a source gone from its saved path at its path from the project folder', async () => {
    const layers = [
      createLayer('roads', points(1), { sourcePath: '/old/roads.geojson' }),
      mbtiles('/old/tiles.mbtiles'),
      createLayer('dem', NO_FEATURES, { sourcePath: '/old/dem.tif', display: picture(PENDING_PICTURE) }),
      createLayer('rivers', points(1), { sourcePath: '/old/rivers.geojson' }),
      createLayer('lakes', points(1), { sourcePath: '/old/lakes.geojson' }),
    ];
    const fromProject = new Map([
      [layers[0].id, '/new/roads.geojson'],
      [layers[1].id, '/new/tiles.mbtiles'],
      [layers[2].id, '/new/dem.tif'],
      [layers[3].id, '/new/rivers.geojson'],
    ]);
    const here = (path: string) => path.startsWith('/new/') && !path.includes('rivers');
    const asked: string[] = [];
    const outcome = await rereadLocalLayers(
      layers,
      async (path) => {
        asked.push(path);
        if (!here(path)) throw new Error(GONE);
        return points(1, 3);
      },
      {
        raster: async (path) => {
          asked.push(path);
          throw new Error(UNPICKED(path));
        },
        mbtiles: async (path) => {
          asked.push(path);
          if (!here(path)) throw new Error(MBTILES_GONE);
        },
      },
      fromProject,
    );
    // Each source is looked for at its saved path first (sources are read side by side).
    for (const [name, paths] of Object.entries({
      roads: ['/old/roads.geojson', '/new/roads.geojson'],
      tiles: ['/old/tiles.mbtiles', '/new/tiles.mbtiles'],
      dem: ['/old/dem.tif', '/new/dem.tif'],
      rivers: ['/old/rivers.geojson', '/new/rivers.geojson'],
      lakes: ['/old/lakes.geojson'],
    }))
      expect(asked.filter((path) => path.includes(`/${name}.`))).toEqual(paths);
    expect(asked).toHaveLength(9);
    expect(outcome.read).toEqual([{ id: layers[0].id, path: '/new/roads.geojson', data: points(1, 3), companions: null }]);
    expect(outcome.moved).toEqual([
      { id: layers[0].id, path: '/new/roads.geojson' },
      { id: layers[1].id, path: '/new/tiles.mbtiles' },
    ]);
    // Refused wherever it lies: the user chooses it again; neither failed nor gone.
    expect(outcome.chooseAgain).toEqual([{ id: layers[2].id, name: 'dem' }]);
    expect(outcome.gone).toEqual(['rivers', 'lakes']);
    expect(outcome.failed).toEqual([]);
    expect(withSourceAt(layers[1], '/new/tiles.mbtiles').display).toMatchObject({
      source: { tiles: [mbtilesTileUrl('/new/tiles.mbtiles')] },
    });
    expect(chooseAgainWarning(['dem'])).toMatchObject({
      message: '1 GeoTIFF file must be chosen again',
      detail: expect.stringContaining('Choose file…'),
    });
  });

  // A folder moved in the profile that picked the GeoTIFF: gone from its saved path, refused at its new one
  // until picked there. Any refusal means the user chooses the file again; only a file missing at both is gone.
  it.each<[string, 'gone' | 'refused', 'gone' | 'refused', 'chooseAgain' | 'gone']>([
    ['gone where saved, refused beside the project', 'gone', 'refused', 'chooseAgain'],
    ['refused where saved and beside the project', 'refused', 'refused', 'chooseAgain'],
    ['refused where saved, gone beside the project', 'refused', 'gone', 'chooseAgain'],
    ['gone where saved and beside the project', 'gone', 'gone', 'gone'],
  ])('a moved GeoTIFF %s', async (_case, saved, beside, expected) => {
    const layer = createLayer('dem_4326', NO_FEATURES, { sourcePath: '/old/dem.tif', display: picture(PENDING_PICTURE) });
    const outcome = await rereadLocalLayers(
      [layer],
      null,
      {
        raster: async (path) => {
          throw new Error((path.startsWith('/old/') ? saved : beside) === 'gone' ? GONE : UNPICKED(path));
        },
      },
      new Map([[layer.id, '/new/dem.tif']]),
    );
    expect(outcome.chooseAgain).toEqual(expected === 'chooseAgain' ? [{ id: layer.id, name: 'dem_4326' }] : []);
    expect(outcome.gone).toEqual(expected === 'gone' ? ['dem_4326'] : []);
    expect(outcome.moved).toEqual([]);
    expect(outcome.failed).toEqual([]);
  });

  it('outside the shell says that the browser cannot open local files again by itself, and how to add them', () => {
    const warning = goneFilesWarning(['dem_4326', 'ortho_3857'], false);
    expect(warning?.detail).not.toContain('gone');
    expect(warning?.detail).toContain('A browser cannot open files from your computer again by itself');
    expect(warning?.detail).toContain('add their files again with Add data or drop them on the map');
    expect(warning?.detail).toContain('dem_4326, ortho_3857');
  });
});
