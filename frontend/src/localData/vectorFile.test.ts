import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { currentNotifications, dismiss } from '../notifications/store';
import { installFakeShell } from '../testing/fakeShell';
import { loadSqlJs } from '../testing/nodeSqlJs';
import { droppedKind, loadDroppedFiles, loadDroppedPaths } from './droppedFiles';
import { isSidecar, loadVectorFromFiles, loadVectorFromPath } from './vectorFile';
import { RequestLimiter } from '../async/requestLimiter';

// Node's sql.js reads its WebAssembly from the package folder.
vi.mock('../sqlite/sqlJs', () => import('../testing/nodeSqlJs'));

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('a vector file by path', () => {
  it('that is missing reports the read error, not a missing reader', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'debug').mockImplementation(() => {});
    installFakeShell({
      'plugin:fs|read_file': () => {
        throw 'forbidden path: /gone/roads.geojson';
      },
      'plugin:fs|read_text_file': () => {
        throw 'forbidden path: /gone/roads.geojson';
      },
      read_local_file: () => {
        throw 'Could not read local file: No such file or directory (os error 2)';
      },
    });
    await expect(loadVectorFromPath('/gone/roads.geojson')).rejects.toThrow(
      'Could not convert this vector file with DuckDB-WASM. Could not read local file: No such file or directory (os error 2)',
    );
  });
});

describe('vector files read side by side', () => {
  it('read large files one at a time and small ones beside them', async () => {
    const large = (path: string) => path.includes('large');
    let reading = 0;
    let largeReading = 0;
    let mostLarge = 0;
    const ended: string[] = [];
    installFakeShell({
      'plugin:fs|stat': (args) => ({ size: large((args as { path: string }).path) ? 40 * 1048576 : 200 }),
      'plugin:fs|read_text_file': async (args) => {
        const path = (args as { path: string }).path;
        reading += 1;
        if (large(path)) mostLarge = Math.max(mostLarge, ++largeReading);
        await new Promise((done) => setTimeout(done, 20));
        if (large(path)) largeReading -= 1;
        reading -= 1;
        ended.push(path);
        return '{"type":"FeatureCollection","features":[]}';
      },
    });
    const largeReads = new RequestLimiter(1);
    const paths = ['/d/large-1.geojson', '/d/large-2.geojson', '/d/small-1.geojson', '/d/large-3.geojson', '/d/small-2.geojson'];
    const read = await Promise.all(paths.map((path) => loadVectorFromPath(path, { largeReads })));
    expect(read.every((collection) => collection.features.length === 0)).toBe(true);
    expect(mostLarge).toBe(1);
    // The small files wait for no large one.
    expect(ended.slice(0, 3).sort()).toEqual(['/d/large-1.geojson', '/d/small-1.geojson', '/d/small-2.geojson']);
    expect(reading).toBe(0);
  });
});

describe('files the browser hands over', () => {
  it('a malformed KML says what is wrong with it', async () => {
    const { File: NodeFile } = await import('node:buffer');
    const file = new NodeFile(['<kml><Document>'], 'broken.kml') as unknown as File;
    const [loaded] = await loadVectorFromFiles([file]);
    expect((loaded.error as Error).message).toMatch(/^Could not read this KML file\. The file is not well-formed XML/);
  });

  it.each(['utm.geojson', 'utm.json'])('%s in a system the page cannot draw is refused, naming it', async (name) => {
    const { File: NodeFile } = await import('node:buffer');
    const text = '{"type":"FeatureCollection","crs":{"type":"name","properties":{"name":"EPSG:32632"}},"features":[]}';
    const [loaded] = await loadVectorFromFiles([new NodeFile([text], name) as unknown as File]);
    expect((loaded.error as Error).message).toBe(
      'The data is in EPSG:32632; only WGS 84 (EPSG:4326) and Web Mercator (EPSG:3857) can be read in the page.',
    );
  });
});

describe('a GeoPackage of several feature tables', () => {
  // places.gpkg with a copy of its table in a system the page cannot draw, and a row with a 64-bit integer.
  const twoTables = async () => {
    const SQL = await loadSqlJs();
    const db = new SQL.Database(readFileSync(resolve(__dirname, '../../../tests/fixtures/vector-formats/places.gpkg')));
    db.run(`INSERT INTO places (name, population) VALUES ('Big', 9007199254740993);
      INSERT INTO gpkg_spatial_ref_sys VALUES ('UTM 32N', 32632, 'EPSG', 32632, 'PROJCS["UTM 32N"]', NULL);
      CREATE TABLE far AS SELECT * FROM places;
      INSERT INTO gpkg_contents (table_name, data_type, identifier, srs_id) VALUES ('far', 'features', 'far', 32632);
      INSERT INTO gpkg_geometry_columns VALUES ('far', 'geom', 'GEOMETRY', 32632, 0, 0);`);
    const bytes = db.export();
    db.close();
    return bytes;
  };

  it('gives one layer per table, refusing only the table that cannot be drawn', async () => {
    const { File: NodeFile } = await import('node:buffer');
    const file = new NodeFile([await twoTables()], 'two.gpkg') as unknown as File;
    const [places, far] = await loadVectorFromFiles([file]);
    expect([places.name, places.table, far.name, far.table]).toEqual(['places', 'places', 'far', 'far']);
    expect(places.data?.features.map((f) => f.properties?.population).slice(-1)).toEqual(['9007199254740993']);
    expect((far.error as Error).message).toBe(
      'The table "far" could not be read. Could not convert this vector file with DuckDB-WASM. ' +
        'The data is in UTM 32N (EPSG:32632); only WGS 84 (EPSG:4326) and Web Mercator (EPSG:3857) can be read in the page.',
    );
  });

  // Two tables left out for two reasons beside one added: one warning with both reasons, not a skipped file.
  const threeTables = async () => {
    const SQL = await loadSqlJs();
    const db = new SQL.Database(await twoTables());
    db.run(`CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT);
      INSERT INTO gpkg_contents (table_name, data_type, identifier) VALUES ('notes', 'attributes', 'notes');`);
    const bytes = db.export();
    db.close();
    return bytes;
  };
  it.each(['dropped in a browser', 'dropped in the shell'])('%s, says each reason a table was left out', async (how) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'debug').mockImplementation(() => {});
    for (const n of currentNotifications()) dismiss(n.id);
    const bytes = await threeTables();
    const added: string[] = [];
    const sinks = { addLayer: (name: string) => added.push(name), openProject: () => {} };
    if (how === 'dropped in the shell') {
      installFakeShell({ read_local_file: () => bytes.slice().buffer, 'plugin:fs|stat': () => ({ size: bytes.length }) });
      await loadDroppedPaths(['/data/three.gpkg'], sinks);
    } else {
      const { File: NodeFile } = await import('node:buffer');
      await loadDroppedFiles([new NodeFile([bytes], 'three.gpkg') as unknown as File], sinks);
    }
    expect(added).toEqual(['places']);
    const shown = currentNotifications();
    expect(shown.map((n) => [n.message, n.count])).toEqual([['2 layers of "three.gpkg" could not be added; its other layers were added.', 1]]);
    expect(shown[0].detail).toContain('The table "far" could not be read.');
    expect(shown[0].detail).toContain('The table "notes" has no geometry, so it was not added as a layer.');
  });
});

describe('companion files', () => {
  it.each([
    ['data.xsd', ['data.gml', 'data.xsd'], true],
    ['DATA.XSD', ['/x/data.GML'], true],
    ['data.xsd', ['other.gml'], false],
    ['places.dat', ['places.tab'], true],
    ['places.dbf', [], true],
  ])('%s among %j goes with another file: %s', (name, names, expected) => {
    expect(isSidecar(name, names)).toBe(expected);
  });
});

describe('dropped files', () => {
  it.each([
    ['Harbour.quillmor', 'project'],
    ['Harbour.QUILLMOR.json', 'project'],
    ['roads.json', 'vector'],
    ['roads.geojson', 'vector'],
    ['parcels.gpkg', 'vector'],
    ['route.polyline', 'vector'],
    ['tiles.MBTiles', 'mbtiles'],
    ['dem.tif', 'raster'],
    ['roads.shp.xml', 'other'],
    ['notes.txt', 'other'],
  ])('%s is a %s file', (name, kind) => {
    expect(droppedKind(name)).toBe(kind);
  });
});

describe('a MapInfo table by path', () => {
  // The fixtures folder stands in for "/data", whatever the case of a name.
  const fixtures = resolve(__dirname, '../../../tests/fixtures/vector-formats');
  const shell = () =>
    installFakeShell({
      'plugin:fs|read_file': (args) => {
        const file = resolve(fixtures, (args as { path: string }).path.replace('/data/', '').toLowerCase());
        if (!existsSync(file)) throw 'Could not read local file: No such file or directory (os error 2)';
        return Array.from(readFileSync(file));
      },
      'plugin:fs|stat': () => ({ size: 100 }),
    });
  const readPaths = (fake: ReturnType<typeof shell>) =>
    fake.internals.invoke.mock.calls.filter(([cmd]) => cmd === 'plugin:fs|read_file').map(([, args]) => (args as { path: string }).path);

  it.each([
    ['/data/places.tab', ['/data/places.tab', '/data/places.dat', '/data/places.map', '/data/places.id']],
    ['/data/PLACES.TAB', ['/data/PLACES.TAB', '/data/PLACES.DAT', '/data/PLACES.MAP', '/data/PLACES.ID']],
  ])('%s is read with the companions beside it', async (path, read) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const fake = shell();
    const collection = await loadVectorFromPath(path);
    expect(collection.features.map((f) => f.properties?.name)).toEqual(['Lisbon', 'Tagus bridge', 'Baixa']);
    expect(readPaths(fake)).toEqual(read);
  });

  it('dropped with its companions makes one layer; a companion dropped without its table is refused', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'debug').mockImplementation(() => {});
    for (const n of currentNotifications()) dismiss(n.id);
    shell();
    const added: string[] = [];
    await loadDroppedPaths(['/data/places.map', '/data/places.tab', '/data/places.id', '/data/places.dat', '/data/lonely.dat'], {
      addLayer: (name) => added.push(name),
      openProject: () => {},
    });
    expect(added).toEqual(['places']);
    expect(currentNotifications().map((n) => [n.message, n.detail])).toEqual([
      ['Could not read "lonely.dat", so it was skipped.', 'Quillmor does not open this kind of file.'],
    ]);
  });
});
