import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { currentNotifications, dismiss } from '../notifications/store';
import { installFakeShell } from '../testing/fakeShell';
import { createPluginHost } from './hostObject';

const GONE = 'Could not read local file: No such file or directory (os error 2)';

// Files on the fake machine, by path; any other path is missing.
const FILES: Record<string, string> = {
  '/data/roads.geojson': '{"type":"FeatureCollection","features":[]}',
  'C:\\data\\roads.geojson': 'windows',
  'C:/data/roads.geojson': 'windows',
  '/data/..roads.geojson': 'dots in a name',
  '/data/towns.shp': 'shp',
  '/data/parcels.gpkg': 'gpkg',
};

const NATIVE = { type: 'FeatureCollection', features: [{ type: 'Feature', properties: {}, geometry: null }] };

function shell(picked: string[] = [], featureCount = 3) {
  return installFakeShell({
    'plugin:fs|read_file': (args) => {
      const { path } = args as { path: string };
      if (!(path in FILES)) throw `forbidden path: ${path}`;
      return Array.from(new TextEncoder().encode(FILES[path]));
    },
    // The native read the page takes for a GeoPackage.
    read_local_file: (args) => {
      const { path } = args as { path: string };
      if (!(path in FILES)) throw GONE;
      return new TextEncoder().encode(FILES[path]).buffer;
    },
    read_shapefile_siblings: () => [
      { name: 'towns.dbf', data: [1, 2] },
      { name: 'towns.prj', data: [3] },
    ],
    count_native_vector_file_features: () => featureCount,
    load_native_vector_file: () => NATIVE,
    'plugin:dialog|open': () => picked,
  });
}

// The document's File has no text() here: read it as a user's script would.
const contentsOf = (file: Blob | undefined) =>
  new Promise<Uint8Array>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(file!);
  });
const textOf = async (file: Blob | undefined) => new TextDecoder().decode(await contentsOf(file));

const invoked = (fake: ReturnType<typeof shell>, command: string) =>
  fake.internals.invoke.mock.calls.filter(([cmd]) => cmd === command).map(([, args]) => args);

beforeEach(() => {
  for (const n of currentNotifications()) dismiss(n.id);
  vi.spyOn(console, 'debug').mockImplementation(() => {});
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('a plugin reading a local vector file', () => {
  it.each([
    ['/data/roads.geojson', 'read'],
    ['C:\\data\\roads.geojson', 'read'],
    ['C:/data/roads.geojson', 'read'],
    ['/data/..roads.geojson', 'read'],
    ['data/roads.geojson', 'refused'],
    ['roads.geojson', 'refused'],
    ['/data/../data/roads.geojson', 'refused'],
    ['/data\\..\\data/roads.geojson', 'refused'],
    ['C:\\data\\..\\data\\roads.geojson', 'refused'],
    ['/data/missing.geojson', 'missing'],
  ])('%s is %s', async (path, outcome) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const fake = shell();
    const answer = await createPluginHost('reader', 'Reader').readLocalVectorFile!(path);
    if (outcome === 'read') {
      expect(answer?.file.name).toBe(path.split(/[\\/]/).pop());
      expect(await textOf(answer?.file)).toBe(FILES[path]);
      expect(answer?.sidecars).toEqual([]);
      expect(answer?.nativeData).toBeNull();
      expect(warn).not.toHaveBeenCalled();
    } else {
      expect(answer).toBeNull();
      expect(warn).toHaveBeenCalledWith(`Could not read local vector file "${path}".`);
    }
    // A refused path never reaches the file system.
    expect(invoked(fake, 'plugin:fs|read_file')).toEqual(outcome === 'refused' ? [] : [{ path }]);
    // The page reads GeoJSON itself: the native engine is not asked.
    expect(invoked(fake, 'load_native_vector_file')).toEqual([]);
  });

  it('hands over a shapefile with its companions and the native collection', async () => {
    const fake = shell();
    const answer = await createPluginHost('reader', 'Reader').readLocalVectorFile!('/data/towns.shp');
    expect(answer?.file.name).toBe('towns.shp');
    expect(answer?.sidecars.map((f) => f.name)).toEqual(['towns.dbf', 'towns.prj']);
    expect([...(await contentsOf(answer?.sidecars[0]))]).toEqual([1, 2]);
    expect(answer?.nativeData).toEqual(NATIVE);
    expect(invoked(fake, 'read_shapefile_siblings')).toEqual([{ path: '/data/towns.shp' }]);
  });

  it('declines a large dataset without asking, and says so', async () => {
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    const confirm = vi.fn(() => true);
    vi.stubGlobal('confirm', confirm);
    const fake = shell([], 100_000);
    const answer = await createPluginHost('reader', 'Reader').readLocalVectorFile!('/data/parcels.gpkg');
    expect(await textOf(answer?.file)).toBe('gpkg');
    expect(answer?.nativeData).toBeNull();
    expect(info).toHaveBeenCalledWith(
      '[Quillmor] Skipping native vector restore for "parcels.gpkg" because it contains 100000 features; re-add the file to confirm loading it as GeoJSON.',
    );
    expect(confirm).not.toHaveBeenCalled();
    expect(invoked(fake, 'load_native_vector_file')).toEqual([]);
  });
});

describe('a plugin picking vector files', () => {
  it('skips what is not a vector file, and reports each unreadable path once', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const fake = shell([
      '/data/site.quillmor',
      '/data/site.quillmor.json',
      '/data/towns.shp.xml',
      '/data/dem.TIF',
      '/data/towns.dbf',
      '/data/towns.shx',
      '/data/towns.shp',
      '/data/gone.gpkg',
      '/data/roads.geojson',
    ]);
    const host = createPluginHost('picker', 'Picker');
    const picked = await host.pickVectorFilesWithSidecars!();
    expect(picked.map((p) => [p.path, p.file.name, p.sidecars.length, p.nativeData !== null])).toEqual([
      ['/data/towns.shp', 'towns.shp', 2, true],
      ['/data/roads.geojson', 'roads.geojson', 0, false],
    ]);
    expect(invoked(fake, 'plugin:dialog|open')).toEqual([
      {
        options: {
          multiple: true,
          directory: false,
          filters: [
            {
              name: 'Vector data',
              extensions: ['geojson', 'json', 'gpkg', 'geoparquet', 'parquet', 'fgb', 'flatgeobuf', 'csv', 'tsv',
                'kml', 'kmz', 'gml', 'gpx', 'dxf', 'tab', 'shp', 'zip'],
            },
          ],
        },
      },
    ]);
    expect(warn).toHaveBeenCalledWith('Could not read the selected file "/data/gone.gpkg".');
    await host.pickVectorFilesWithSidecars!();
    expect(currentNotifications().map(({ level, message, detail, dedupeKey }) => ({ level, message, detail, dedupeKey }))).toEqual([
      {
        level: 'warning',
        message: 'Could not read "gone.gpkg", so it was skipped.',
        detail: GONE,
        dedupeKey: 'file-read:/data/gone.gpkg',
      },
    ]);
  });
});

it('outside the shell a plugin gets no local file members', () => {
  const host = createPluginHost('web', 'Web');
  expect(host.readLocalVectorFile).toBeUndefined();
  expect(host.pickVectorFilesWithSidecars).toBeUndefined();
});
