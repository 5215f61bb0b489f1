import type { FeatureCollection } from 'geojson';
import { describe, expect, it } from 'vitest';
import { createLayer, NO_FEATURES, WCS_COVERAGE_KIND, type LayerExtras, type UserLayer } from '../layers/model';
import {
  layersNotKept,
  notKeptWarning,
  PENDING_PICTURE,
  parseProject,
  projectText,
  ProjectFormatError,
  type ProjectLayer,
} from './projectFile';

const points: FeatureCollection = {
  type: 'FeatureCollection',
  features: [{ type: 'Feature', id: 7, properties: { name: 'Lisbon' }, geometry: { type: 'Point', coordinates: [-9.14, 38.72] } }],
};
const corners: [[number, number], [number, number], [number, number], [number, number]] = [
  [-40, 40],
  [40, 40],
  [40, -40],
  [-40, -40],
];
const blob = 'blob:quillmor://localhost/5d1c6c3e-0d6f-4a8e-9a39-2f3f7d0b7a11';

const TABLE = {
  sourceKind: 'postgis-table',
  featureCount: 1,
  postgisSchema: 'public',
  postgisTable: 'towns',
  postgisPrimaryKey: 'id',
  postgisGeometryColumn: 'geom',
  postgisSrid: 4326,
  postgisBaselineKeys: [7],
};

function layer(name: string, data: FeatureCollection, extras: LayerExtras, style: Partial<UserLayer> = {}): UserLayer {
  return { ...createLayer(name, data, extras), color: '#a8488f', visible: false, opacity: 0.6, ...style };
}

// Each kind of layer as the page makes it, and what a reopened project holds of it.
const KINDS: [string, UserLayer, Partial<ProjectLayer>][] = [
  [
    'local vector file: its path, features and style',
    layer('places', points, { sourcePath: '/data/places.geojson' }),
    { data: points, sourcePath: '/data/places.geojson' },
  ],
  [
    'GeoTIFF file: its path and corners, never the page-made picture',
    layer('raster', NO_FEATURES, { sourcePath: '/data/raster.tif', display: { kind: 'image', url: blob, coordinates: corners } }),
    { sourcePath: '/data/raster.tif', display: { kind: 'image', url: PENDING_PICTURE, coordinates: corners } },
  ],
  [
    'WCS coverage: its GetCoverage request',
    layer('red_square', NO_FEATURES, {
      display: { kind: 'image', url: blob, coordinates: corners },
      metadata: { sourceKind: WCS_COVERAGE_KIND, coverageUrl: 'http://127.0.0.1:8790/mapserv?SERVICE=WCS&REQUEST=GetCoverage' },
    }),
    {
      display: { kind: 'image', url: PENDING_PICTURE, coordinates: corners },
      metadata: { sourceKind: WCS_COVERAGE_KIND, coverageUrl: 'http://127.0.0.1:8790/mapserv?SERVICE=WCS&REQUEST=GetCoverage' },
    },
  ],
  [
    'MBTiles file: its tile address and metadata',
    layer('Red square', NO_FEATURES, {
      sourcePath: '/data/raster.mbtiles',
      display: {
        kind: 'mbtiles',
        source: {
          type: 'raster',
          tiles: ['quillmor-mbtiles://tile/{z}/{x}/{y}?path=%2Fdata%2Fraster.mbtiles'],
          tileSize: 256,
          minzoom: 0,
          maxzoom: 3,
          bounds: [-40, -40, 40, 40],
          sourceLayers: [],
        },
        metadata: { sourceKind: 'mbtiles-file', format: 'png' },
      },
    }),
    { sourcePath: '/data/raster.mbtiles' },
  ],
  [
    'WMS layer: its GetMap request and identify details',
    layer('Towns', NO_FEATURES, {
      display: {
        kind: 'web-tiles',
        tiles: ['http://127.0.0.1:8790/mapserv?SERVICE=WMS&REQUEST=GetMap&LAYERS=towns&BBOX={bbox-epsg-3857}'],
        tileSize: 256,
        address: 'http://127.0.0.1:8790/mapserv',
        bounds: [-10, -34, 19, 39],
        wms: { serviceUrl: 'http://127.0.0.1:8790/mapserv', version: '1.3.0', layers: 'towns', crs: 'EPSG:3857', infoFormat: 'text/plain' },
      },
    }),
    {},
  ],
  [
    'editable PostGIS table: its table metadata with the password masked and no page-held key',
    layer('towns', points, {
      metadata: {
        ...TABLE,
        postgisConnectionLabel: 'postgresql://editor:s3cret@127.0.0.1:5433/gis',
        postgisConnectionKey: 'postgis-edit-1',
      },
    }),
    { data: points, metadata: { ...TABLE, postgisConnectionLabel: 'postgresql://editor:****@127.0.0.1:5433/gis' } },
  ],
];

describe('a project saved and opened again', () => {
  it.each(KINDS)('keeps a %s', (_kind, saved, expected) => {
    const text = projectText('Harbour', [saved]);
    expect(text).not.toContain('blob:');
    expect(text).not.toContain('s3cret');
    expect(text).not.toContain('postgisConnectionKey');
    const [reopened] = parseProject(text, '/maps/Harbour.quillmor').layers;
    expect(reopened).toEqual({
      name: saved.name,
      data: saved.display ? NO_FEATURES : saved.data,
      color: '#a8488f',
      visible: false,
      opacity: 0.6,
      ...(saved.display ? { display: saved.display } : {}),
      ...(saved.metadata ? { metadata: saved.metadata } : {}),
      ...expected,
    });
  });

  it('keeps the map view, and opens without one when it is missing or out of range', () => {
    const view = { center: [-9.1, 38.7] as [number, number], zoom: 6.5, bearing: 30, pitch: 20 };
    expect(parseProject(projectText('Harbour', [], view), '/h.quillmor').view).toEqual(view);
    for (const bad of [{ center: [200, 0], zoom: 3 }, { center: [0, 0] }, { center: 'x', zoom: 1 }, null])
      expect(parseProject(JSON.stringify({ layers: [], view: bad }), '/h.quillmor').view).toBeUndefined();
  });

  it('keeps a layer\'s edits not written to its file as such, and only those', () => {
    const read = createLayer('quays', NO_FEATURES, { sourcePath: '/data/quays.geojson' });
    const edited = { ...read, name: 'edited', data: points };
    const reopened = parseProject(projectText('Harbour', [edited, read, { ...edited, name: 'drawn', sourcePath: undefined }]), '/h.quillmor');
    expect(reopened.layers.map((layer) => [layer.name, layer.editsNotInSource])).toEqual([
      ['edited', true],
      ['quays', undefined],
      ['drawn', undefined],
    ]);
    expect(reopened.layers[0].data).toEqual(points);
  });

  it('drops a colour the map could not draw', () => {
    const text = JSON.stringify({ layers: [{ name: 'a', data: NO_FEATURES, color: 'url(javascript:x)' }, { name: 'b', data: NO_FEATURES, color: 'rgb(10, 20, 30)' }] });
    expect(parseProject(text, '/p.quillmor').layers.map((l) => l.color)).toEqual([undefined, 'rgb(10, 20, 30)']);
  });
});

describe('layers a saved project cannot draw again', () => {
  it('are the page-made pictures with neither a file nor a request, and saving says so', () => {
    const hillshade = layer('Hillshade of dem_4326', NO_FEATURES, { display: { kind: 'image', url: blob, coordinates: corners } });
    const slope = layer('Slope of dem_4326', NO_FEATURES, { display: { kind: 'image', url: 'data:image/png;base64,AA==', coordinates: corners } });
    const layers = [...KINDS.map(([, saved]) => saved), hillshade, slope];
    expect(layersNotKept(layers)).toEqual(['Hillshade of dem_4326', 'Slope of dem_4326']);
    expect(notKeptWarning(layersNotKept(KINDS.map(([, saved]) => saved)))).toBeNull();
    const warning = notKeptWarning(['Hillshade of dem_4326']);
    expect(warning?.message).toBe('1 layer will not come back when the project is reopened');
    expect(warning?.detail).toContain('Hillshade of dem_4326');
    expect(warning?.detail).toContain('"Save as…"');
    // Saved to a file, the result is a GeoTIFF layer like any other: kept by its path.
    expect(layersNotKept([{ ...hillshade, sourcePath: '/data/dem_4326_hillshade.tif' }])).toEqual([]);
  });
});

describe('project texts', () => {
  it('opens a project of an earlier version, which has no format mark, view, colours or metadata', () => {
    const old = JSON.stringify({
      name: 'Old harbour',
      layers: [
        { name: 'places', data: points, sourcePath: '/data/places.geojson', visible: true, opacity: 1 },
        { name: 'raster', data: NO_FEATURES, display: { kind: 'image', url: blob, coordinates: corners }, sourcePath: '/data/raster.tif' },
      ],
    });
    const project = parseProject(old, '/maps/old.quillmor');
    expect(project.name).toBe('Old harbour');
    expect(project.view).toBeUndefined();
    expect(project.layers.map((l) => l.name)).toEqual(['places', 'raster']);
    // Its dead blob: address is never handed to the map.
    expect(project.layers[1].display).toEqual({ kind: 'image', url: PENDING_PICTURE, coordinates: corners });
  });

  it('opens a project that starts with a UTF-8 byte-order mark', () => {
    expect(parseProject(`\uFEFF${projectText('Bom', [])}`, '/p.quillmor').name).toBe('Bom');
  });

  it.each([
    ['a truncated project', projectText('Harbour', [layer('places', points, {})]).slice(0, 120), 'This project file is incomplete or damaged'],
    ['an empty file', '', 'This project file is incomplete or damaged'],
    ['a renamed GeoJSON file', JSON.stringify(points), 'This file is GeoJSON, not a Quillmor project.'],
    ['a renamed GeoJSON feature', JSON.stringify(points.features[0]), 'This file is GeoJSON, not a Quillmor project.'],
    ['some other JSON object', JSON.stringify({ name: 'settings', theme: 'dark' }), 'This file is not a Quillmor project.'],
    ['a JSON array', '[]', 'This file is not a Quillmor project.'],
    ['another program\u2019s format', JSON.stringify({ format: 'other', layers: [] }), 'This file is not a Quillmor project.'],
  ])('refuses %s with a sentence', (_case, text, message) => {
    const open = () => parseProject(text, '/p.quillmor');
    expect(open).toThrow(ProjectFormatError);
    expect(open).toThrow(message);
  });
});

describe('source paths in a project', () => {
  it('keeps each local source by its absolute path and by its path from the project folder', () => {
    const layers = [
      createLayer('roads', points, { sourcePath: '/home/ana/survey/data/roads.geojson' }),
      createLayer('dem', NO_FEATURES, { sourcePath: '/home/ana/dem.tif', display: { kind: 'image', url: blob, coordinates: corners } }),
      createLayer('drawn', points),
    ];
    const text = projectText('Survey', layers, null, '/home/ana/survey/Survey.quillmor');
    const saved = JSON.parse(text).layers as Record<string, unknown>[];
    expect(saved.map((l) => [l.sourcePath, l.sourceRelativePath])).toEqual([
      ['/home/ana/survey/data/roads.geojson', 'data/roads.geojson'],
      ['/home/ana/dem.tif', '../dem.tif'],
      [undefined, undefined],
    ]);
    expect(parseProject(text, '/moved/Survey.quillmor').layers.map((l) => l.sourceRelativePath)).toEqual([
      'data/roads.geojson',
      '../dem.tif',
      undefined,
    ]);
  });

  it('reads a source path written from the project folder as the file there', () => {
    const text = JSON.stringify({
      name: 'Hand-made',
      layers: ['data/roads.geojson', './rivers.shp', '../shared/dem.tif', '../../../../above.geojson', 'C:/x/abs.geojson'].map(
        (sourcePath) => ({ name: sourcePath, data: NO_FEATURES, sourcePath }),
      ),
    });
    expect(parseProject(text, '/home/ana/survey/Hand-made.quillmor').layers.map((l) => l.sourcePath)).toEqual([
      '/home/ana/survey/data/roads.geojson',
      '/home/ana/survey/rivers.shp',
      '/home/ana/shared/dem.tif',
      // Above the root it names no file: kept as written, and refused when read.
      '../../../../above.geojson',
      'C:/x/abs.geojson',
    ]);
    // A project without a folder (a browser's drop) keeps it as written.
    expect(parseProject(text, 'Hand-made.quillmor').layers[0].sourcePath).toBe('data/roads.geojson');
  });

  it('opens a project saved with absolute paths only as before', () => {
    const text = JSON.stringify({ name: 'Old', layers: [{ name: 'roads', data: points, sourcePath: '/data/roads.geojson' }] });
    const [layer] = parseProject(text, '/p/Old.quillmor').layers;
    expect(layer.sourcePath).toBe('/data/roads.geojson');
    expect(layer).not.toHaveProperty('sourceRelativePath');
  });
});
