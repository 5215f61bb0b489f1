// The page's vector readers against GDAL, shared by the runs in jsdom and in
// a real browser engine: one source dataset is written by ogr2ogr to every
// format the page opens, and each file's features as the page read them are
// compared with what ogr2ogr reads back from the same file. Needs gdal-bin.
import { execFileSync } from 'node:child_process';
import { createWriteStream, mkdirSync, mkdtempSync, readdirSync, renameSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Feature, FeatureCollection, Geometry, Position } from 'geojson';
import { expect } from 'vitest';

type Props = Record<string, unknown>;
const feature = (properties: Props, geometry: Geometry | null): Feature => ({
  type: 'Feature',
  properties,
  geometry: geometry as Geometry,
});
const ring = (x: number, y: number, size: number): Position[] => [
  [x, y],
  [x + size, y],
  [x + size, y + size],
  [x, y + size],
  [x, y],
];

// Each source layer as GeoJSON; ogr2ogr types its fields (Integer64 beyond
// 2^31, Date for ISO dates).
const SOURCES: Record<string, Feature[]> = {
  places: [
    feature(
      { name: 'Zürich', big: 'exact:9007199254740993', small: 42, ratio: 1.5, day: '2024-02-29', note: 'café' },
      { type: 'Point', coordinates: [8.54, 47.37] },
    ),
    feature(
      { name: 'Łódź 東京', big: 'exact:-9007199254740995', small: null, ratio: null, day: null, note: null },
      { type: 'Point', coordinates: [19.46, 51.76] },
    ),
    feature({ name: 'nowhere', big: 7, small: -3, ratio: -0.25, day: '1999-12-31', note: 'x' }, null),
    feature({ name: 'empty', big: 8, small: 0, ratio: 0, day: '2000-01-01', note: 'y' }, { type: 'Point', coordinates: [] }),
  ],
  roads: [
    feature({ name: 'Main', lanes: 2 }, { type: 'LineString', coordinates: [[8.5, 47.3], [8.6, 47.4], [8.7, 47.4]] }),
    feature({ name: 'Split', lanes: 1 }, {
      type: 'MultiLineString',
      coordinates: [[[9, 47], [9.1, 47.1]], [[9.2, 47.2], [9.3, 47.2]]],
    }),
  ],
  parcels: [
    feature({ name: 'Holed', area: 1.25 }, { type: 'Polygon', coordinates: [ring(8, 47, 1), ring(8.25, 47.25, 0.25).reverse()] }),
    feature({ name: 'Pair', area: 2.5 }, {
      type: 'MultiPolygon',
      coordinates: [[ring(10, 47, 1), ring(10.25, 47.25, 0.5).reverse()], [ring(12, 47, 0.5)]],
    }),
  ],
  wells: [
    feature({ name: 'Field' }, { type: 'MultiPoint', coordinates: [[7, 46], [7.1, 46.1], [7.2, 46.3]] }),
  ],
  // Values readers get wrong: spaces around text, infinities (set below, GeoJSON
  // has none), fractions of seconds, heights.
  values: [
    feature(
      { label: ' padded text ', level: 1.5, seen: '2024-02-29T10:11:12.345' },
      { type: 'Point', coordinates: [8.5, 47.3, 412.5] },
    ),
    feature({ label: 'low', level: 2.5, seen: '1969-07-20T20:17:40' }, { type: 'Point', coordinates: [8.6, 47.4, -3.25] }),
    feature({ label: 'plain', level: 0.5, seen: null }, { type: 'Point', coordinates: [8.7, 47.5, 0] }),
  ],
};

/** The mode the page reads in: files a browser hands over, or paths through the shell's commands. */
export type Mode = 'browser' | 'shell';

export interface Written {
  /** The file handed to the page. */
  file: string;
  /** Every file of the dataset (the file itself, its side files). */
  files: string[];
}

export interface Row {
  name: string;
  /** Writes the file under `dir` from the sources and answers it. */
  write(dir: string): Written;
  /** The page's refusal of single GeoPackage tables, by table; the file's other tables are read. */
  refusedTables?: Record<string, RegExp>;
  /** The page's refusal, where it refuses the file on purpose. */
  refused?: RegExp;
  /** The format has no null: a value GDAL reads as null may be left out. */
  absentIsNull?: boolean;
  /** Only these attributes are compared (formats whose GDAL fields are the driver's own). */
  attributes?: string[];
  /** The format names no coordinate system (DXF): GDAL's coordinates are taken as they are. */
  noSystem?: boolean;
  /** KML: GDAL's Name and Description are the page's name and description; its display fields are not compared. */
  kml?: boolean;
  /** GDAL's field that the page gives as the feature's id (GML's gml_id). */
  idField?: string;
  /** Only these of GDAL's layers are compared (GPX: not its point layers of tracks and routes). */
  gdalLayers?: string[];
  /** A one-part multi geometry in GDAL is the page's single geometry (GPX tracks). */
  singleAsMulti?: boolean;
  /** GDAL's open options that read the file as the page does. */
  gdalOpen?: string[];
  /** The modes in which the page reads a GML file without its schema, so all its values as text. */
  gmlAsTextIn?: Mode[];
  /** The files the user picks in the shell: the main file alone, or (by default) every file of the dataset. */
  pickMainOnly?: boolean;
}

let work = '';
let sources = '';

/** Writes the source dataset under a new folder; every row writes its files there too. */
export function makeSources(): string {
  work = mkdtempSync(join(tmpdir(), 'quillmor-gdal-reference-'));
  sources = folder(work, 'sources');
  for (const [name, features] of Object.entries(SOURCES)) {
    // Integers beyond 2^53 are written as their exact digits.
    const text = JSON.stringify({ type: 'FeatureCollection', features }).replace(/"exact:(-?\d+)"/g, '$1');
    writeFileSync(join(sources, `${name}.geojson`), text);
    ogr([...(name === 'places' ? [] : ['-update']), '-f', 'GPKG', join(sources, 'all.gpkg'), join(sources, `${name}.geojson`), '-nln', name]);
  }
  // SQLite reads 1e999 as infinity.
  for (const [label, level] of [[' padded text ', '1e999'], ['low', '-1e999']]) {
    execFileSync('ogrinfo', ['-q', join(sources, 'all.gpkg'), '-sql', `UPDATE "values" SET level = ${level} WHERE label = '${label}'`]);
  }
  return work;
}

export function removeSources() {
  if (work) rmSync(work, { recursive: true, force: true });
  work = '';
}

/** The large GeoJSON: this many points, written at test time (about 110 MB). */
export const LARGE_POINTS = 348_034;

/** The large file's feature `i`, as written. */
export function largePoint(i: number): Feature {
  return feature(
    { id: i, name: `point ${i} with a name long enough to make the file as large as a real one`, note: 'x'.repeat(160), value: i / 8 },
    { type: 'Point', coordinates: [-180 + (i % 36000) / 100, -80 + Math.floor(i / 36000) / 10] },
  );
}

/** Writes the large GeoJSON under the work folder; answers its path. */
export async function writeLargeGeoJson(): Promise<string> {
  const path = join(folder(work, 'large'), 'points.geojson');
  const out = createWriteStream(path);
  const write = (text: string) => new Promise<void>((done) => (out.write(text) ? done() : out.once('drain', done)));
  await write('{"type":"FeatureCollection","features":[\n');
  for (let i = 0; i < LARGE_POINTS; i += 1000) {
    const lines: string[] = [];
    for (let j = i; j < Math.min(LARGE_POINTS, i + 1000); j++) lines.push(JSON.stringify(largePoint(j)));
    await write(lines.join(',\n') + (i + 1000 < LARGE_POINTS ? ',\n' : '\n'));
  }
  await write(']}\n');
  await new Promise<void>((done) => out.end(done));
  return path;
}

/** GDAL's count of the features of a file. */
export function gdalFeatureCount(path: string): number {
  const summary = execFileSync('ogrinfo', ['-ro', '-so', '-al', path], { encoding: 'utf8' });
  return Number(/Feature Count: (\d+)/.exec(summary)?.[1]);
}

function ogr(args: string[]): string {
  return execFileSync('ogr2ogr', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 1 << 28 });
}

/** ogr2ogr from the source layers into `out` with `driver`, in one run. */
function translate(out: string, driver: string, layers: string[], extra: string[] = []) {
  ogr(['-f', driver, out, join(sources, 'all.gpkg'), ...layers, ...extra]);
}

function folder(dir: string, name: string): string {
  const path = join(dir, name);
  mkdirSync(path, { recursive: true });
  return path;
}

function allFiles(dir: string): string[] {
  return readdirSync(dir).map((f) => join(dir, f));
}

/** One file of a driver that writes a single file. */
const single =
  (extension: string, driver: string, layers: string[], extra: string[] = []) =>
  (dir: string): Written => {
    const at = folder(dir, `${driver}-${layers.join('-')}-${extension}-${extra.join('')}`);
    // The CSV driver takes a name without .csv for a folder.
    const out = join(at, `data.${driver === 'CSV' ? 'csv' : extension}`);
    translate(out, driver, layers, extra);
    if (extension !== 'csv' && driver === 'CSV') renameSync(out, join(at, `data.${extension}`));
    return { file: join(at, `data.${extension}`), files: allFiles(at) };
  };

/** A shapefile (or MapInfo table) with its side files. */
const withSides =
  (extension: string, driver: string, layer: string, extra: string[] = []) =>
  (dir: string): Written => {
    const at = folder(dir, `${driver}-${layer}-${extra.join('')}`);
    translate(join(at, `${layer}.${extension}`), driver, [layer], extra);
    return { file: join(at, `${layer}.${extension}`), files: allFiles(at) };
  };

/** A GeoPackage table of curves (every kind GDAL writes), after the places table when `withPlaces`. */
function curves(dir: string, withPlaces: boolean): Written {
  const at = folder(dir, `GPKG-curves-${withPlaces}`);
  const csv = join(at, 'curves.csv');
  writeFileSync(
    csv,
    [
      'WKT,name',
      '"CIRCULARSTRING (8 47,8.5 47.5,9 47)",arc',
      '"COMPOUNDCURVE (CIRCULARSTRING (8 47,8.5 47.5,9 47),(9 47,9 46))",compound',
      '"CURVEPOLYGON (CIRCULARSTRING (8 47,9 48,10 47,9 46,8 47))",round',
      '"MULTISURFACE (CURVEPOLYGON (CIRCULARSTRING (8 47,9 48,10 47,9 46,8 47)))",rounds',
    ].join('\n') + '\n',
  );
  const out = join(at, 'data.gpkg');
  if (withPlaces) translate(out, 'GPKG', ['places']);
  ogr([...(withPlaces ? ['-update'] : []), '-f', 'GPKG', out, csv, '-nln', 'curves', '-a_srs', 'EPSG:4326', '-nlt', 'GEOMETRY',
    '-oo', 'GEOM_POSSIBLE_NAMES=WKT', '-oo', 'KEEP_GEOM_COLUMNS=NO']);
  unlinkSync(csv);
  return { file: out, files: allFiles(at) };
}

// A table's X and Y columns, read as the page reads them (its other columns stay text).
const CSV_XY = ['X_POSSIBLE_NAMES=X', 'Y_POSSIBLE_NAMES=Y', 'KEEP_GEOM_COLUMNS=NO'];


/** A hand-written KML file (as Google Earth and transit agencies write them). */
const kmlText =
  (text: string) =>
  (dir: string): Written => {
    const at = folder(dir, `kml-text-${Math.abs(hash(text))}`);
    writeFileSync(join(at, 'data.kml'), text);
    return { file: join(at, 'data.kml'), files: allFiles(at) };
  };

function hash(text: string): number {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (h * 31 + text.charCodeAt(i)) | 0;
  return h;
}

const KML_VALUES = `<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document>
<Schema name="stops" id="stops"><SimpleField name="level" type="float"></SimpleField><SimpleField name="code" type="string"></SimpleField></Schema>
<Folder><name>stops</name>
<Placemark><name>Central</name><description><![CDATA[<b>Central</b> <a href="https://example.org/stops/1">timetable</a>]]></description>
<ExtendedData><SchemaData schemaUrl="#stops"><SimpleData name="level">inf</SimpleData><SimpleData name="code">inf</SimpleData></SchemaData></ExtendedData>
<Point><coordinates>8.54,47.37</coordinates></Point></Placemark>
<Placemark><name>Harbour</name><description>plain text</description>
<ExtendedData><SchemaData schemaUrl="#stops"><SimpleData name="level">-inf</SimpleData><SimpleData name="code">B</SimpleData></SchemaData></ExtendedData>
<Point><coordinates>8.55,47.38</coordinates></Point></Placemark>
</Folder></Document></kml>
`;

export const TABLE: Row[] = [
  { name: 'GeoJSON places', write: single('geojson', 'GeoJSON', ['places']) },
  { name: 'GeoJSON roads', write: single('geojson', 'GeoJSON', ['roads']) },
  { name: 'GeoJSON parcels', write: single('geojson', 'GeoJSON', ['parcels']) },
  { name: 'GeoJSON wells', write: single('geojson', 'GeoJSON', ['wells']) },
  { name: 'GeoJSON in EPSG:3857', write: single('geojson', 'GeoJSON', ['parcels'], ['-t_srs', 'EPSG:3857']) },
  {
    name: 'GeoJSON in UTM 32N',
    write: single('geojson', 'GeoJSON', ['places'], ['-t_srs', 'EPSG:32632']),
    refused: /The data is in .*EPSG::?32632.*only WGS 84 \(EPSG:4326\) and Web Mercator \(EPSG:3857\) can be read in the page\./,
  },
  { name: 'GeoPackage, two layers', write: single('gpkg', 'GPKG', ['places', 'parcels']) },
  {
    name: 'GeoPackage with a table in UTM 32N',
    write: (dir) => {
      const written = single('gpkg', 'GPKG', ['places', 'wells'])(dir);
      ogr(['-update', '-f', 'GPKG', written.file, join(sources, 'all.gpkg'), 'parcels', '-t_srs', 'EPSG:32632', '-nln', 'parcels_utm']);
      return written;
    },
    refusedTables: { parcels_utm: /The data is in .*EPSG:32632.*only WGS 84/ },
  },
  { name: 'GeoPackage in EPSG:3857', write: single('gpkg', 'GPKG', ['parcels'], ['-t_srs', 'EPSG:3857']) },
  {
    // Curves are refused by name, whichever kind; in a file of several tables only the curve table is left out.
    name: 'GeoPackage of curves',
    write: (dir) => curves(dir, false),
    refused: /curve geometries/,
  },
  {
    name: 'GeoPackage with a table of curves',
    write: (dir) => curves(dir, true),
    refusedTables: { curves: /^The table "curves" could not be read\. .*curve geometries/ },
  },
  {
    name: 'GeoPackage with a table of attributes only',
    write: (dir) => {
      const written = single('gpkg', 'GPKG', ['places'])(dir);
      ogr(['-update', '-f', 'GPKG', written.file, join(sources, 'all.gpkg'), 'roads', '-nln', 'road_names', '-nlt', 'NONE']);
      return written;
    },
    refusedTables: { road_names: /^The table "road_names" has no geometry, so it was not added as a layer\.$/ },
  },
  {
    name: 'GeoPackage in UTM 32N',
    write: single('gpkg', 'GPKG', ['places'], ['-t_srs', 'EPSG:32632']),
    refused: /The data is in .*EPSG:32632.*only WGS 84/,
  },
  { name: 'FlatGeobuf places', write: single('fgb', 'FlatGeobuf', ['places']) },
  { name: 'FlatGeobuf roads', write: single('fgb', 'FlatGeobuf', ['roads']) },
  { name: 'FlatGeobuf parcels', write: single('fgb', 'FlatGeobuf', ['parcels']) },
  { name: 'FlatGeobuf in EPSG:3857', write: single('fgb', 'FlatGeobuf', ['wells'], ['-t_srs', 'EPSG:3857']) },
  { name: 'CSV with X and Y', write: single('csv', 'CSV', ['places'], ['-lco', 'GEOMETRY=AS_XY']), gdalOpen: CSV_XY, noSystem: true },
  {
    name: 'CSV with WKT',
    write: single('csv', 'CSV', ['parcels'], ['-lco', 'GEOMETRY=AS_WKT']),
    gdalOpen: ['GEOM_POSSIBLE_NAMES=WKT', 'KEEP_GEOM_COLUMNS=NO'],
    noSystem: true,
  },
  {
    // GDAL types the columns by the .csvt beside the file: an empty cell of a typed column is null.
    name: 'CSV with column types (.csvt)',
    write: single('csv', 'CSV', ['places'], ['-lco', 'GEOMETRY=AS_XY', '-lco', 'CREATE_CSVT=YES']),
    gdalOpen: CSV_XY,
    noSystem: true,
    attributes: ['name', 'big', 'small', 'ratio', 'day', 'note'],
  },
  {
    name: 'TSV with X and Y',
    write: single('tsv', 'CSV', ['places'], ['-lco', 'GEOMETRY=AS_XY', '-lco', 'SEPARATOR=TAB']),
    gdalOpen: CSV_XY,
    noSystem: true,
  },
  { name: 'KML places', write: single('kml', 'KML', ['places']), absentIsNull: true, kml: true },
  { name: 'KML with infinities and an HTML description', write: kmlText(KML_VALUES), absentIsNull: true, kml: true },
  { name: 'KML, three layers', write: single('kml', 'KML', ['roads', 'parcels', 'wells']), absentIsNull: true, kml: true },
  { name: 'KMZ, two layers (LIBKML)', write: single('kmz', 'LIBKML', ['places', 'parcels']), absentIsNull: true, kml: true },
  { name: 'GML places', write: single('gml', 'GML', ['places']), idField: 'gml_id' },
  {
    // Picked alone in the shell, the schema beside it is read as a shapefile's sidecars are.
    name: 'GML picked without its schema',
    // A folder of its own (the option changes nothing): the shell remembers what was picked.
    write: single('gml', 'GML', ['places'], ['-nln', 'places']),
    idField: 'gml_id',
    pickMainOnly: true,
  },
  {
    // Picked alone in the shell, the column types beside it are read too: typed values, empty cells null.
    name: 'CSV picked without its column types (.csvt)',
    // A folder of its own (the option changes nothing): the shell remembers what was picked.
    write: single('csv', 'CSV', ['places'], ['-lco', 'GEOMETRY=AS_XY', '-lco', 'CREATE_CSVT=YES', '-lco', 'LINEFORMAT=LF']),
    gdalOpen: CSV_XY,
    noSystem: true,
    attributes: ['name', 'big', 'small', 'ratio', 'day', 'note'],
    pickMainOnly: true,
  },
  {
    // The schema the file names is not beside it.
    name: 'GML without its schema',
    write: (dir) => {
      const written = single('gml', 'GML', ['places', 'values'])(dir);
      const schema = written.files.filter((f) => f.endsWith('.xsd'));
      for (const file of schema) unlinkSync(file);
      return { ...written, files: written.files.filter((f) => !schema.includes(f)) };
    },
    idField: 'gml_id',
    gmlAsTextIn: ['browser', 'shell'],
  },
  { name: 'GML 3 in 3D', write: single('gml', 'GML', ['values'], ['-dsco', 'FORMAT=GML3']), idField: 'gml_id' },
  { name: 'GML 3.2 in 3D', write: single('gml', 'GML', ['values'], ['-dsco', 'FORMAT=GML3.2']), idField: 'gml_id' },
  { name: 'GML, three layers', write: single('gml', 'GML', ['roads', 'parcels', 'wells']), idField: 'gml_id' },
  {
    // GPX has no place for a feature without a point: those are left out.
    name: 'GPX waypoints',
    write: single('gpx', 'GPX', ['places'], ['-skipfailures', '-dsco', 'GPX_USE_EXTENSIONS=YES']),
    absentIsNull: true,
    // GDAL guesses the types of extension values; the page keeps them as text.
    attributes: ['name'],
    gdalLayers: ['waypoints'],
  },
  {
    name: 'GPX tracks',
    write: single('gpx', 'GPX', ['roads'], ['-nlt', 'MULTILINESTRING', '-lco', 'FORCE_GPX_TRACK=YES']),
    absentIsNull: true,
    attributes: ['name'],
    gdalLayers: ['tracks'],
    singleAsMulti: true,
  },
  { name: 'DXF lines', write: single('dxf', 'DXF', ['roads']), attributes: ['Layer'], noSystem: true },
  { name: 'MapInfo TAB places', write: withSides('tab', 'MapInfo File', 'places') },
  { name: 'MapInfo TAB with times to the millisecond', write: withSides('tab', 'MapInfo File', 'values') },
  { name: 'MapInfo TAB parcels', write: withSides('tab', 'MapInfo File', 'parcels') },
  { name: 'MapInfo TAB in EPSG:3857', write: withSides('tab', 'MapInfo File', 'roads', ['-t_srs', 'EPSG:3857']) },
  {
    name: 'MapInfo TAB in UTM 32N',
    write: withSides('tab', 'MapInfo File', 'places', ['-t_srs', 'EPSG:32632']),
    refused: /MapInfo projection .*only WGS 84/,
  },
  { name: 'Shapefile places', write: withSides('shp', 'ESRI Shapefile', 'places') },
  { name: 'Shapefile roads', write: withSides('shp', 'ESRI Shapefile', 'roads') },
  { name: 'Shapefile parcels', write: withSides('shp', 'ESRI Shapefile', 'parcels') },
  { name: 'Shapefile wells', write: withSides('shp', 'ESRI Shapefile', 'wells') },
  { name: 'Shapefile with infinities', write: withSides('shp', 'ESRI Shapefile', 'values'), attributes: ['label', 'level'] },
  { name: 'Shapefile in EPSG:3857', write: withSides('shp', 'ESRI Shapefile', 'parcels', ['-t_srs', 'EPSG:3857']) },
  { name: 'Shapefile in UTM 32N', write: withSides('shp', 'ESRI Shapefile', 'places', ['-t_srs', 'EPSG:32632']) },
  {
    // GDAL writes the archive itself for a name ending in .shp.zip.
    name: 'Zipped shapefile',
    write: single('shp.zip', 'ESRI Shapefile', ['roads', 'parcels']),
  },
];

/** Layer names of a dataset, as ogrinfo lists them. */
export function layersOf(file: string, open: string[]): string[] {
  const listing = execFileSync('ogrinfo', ['-ro', '-q', ...open, file], { encoding: 'utf8' });
  return [...listing.matchAll(/^\d+: (.+?)(?: \([^()]*\))?$/gm)].map((m) => m[1]);
}

/** JSON with integers beyond 2^53 kept exact, as decimal strings. */
function parseExact(text: string): unknown {
  const INFINITE = '"@gdal-infinity:';
  const exact = text
    .replace(/(?<=[:,[]\s*)(-?\d{16,})(?=\s*[,}\]])/g, (digits) =>
      Number.isSafeInteger(Number(digits)) ? digits : `"${digits}"`,
    )
    // GDAL writes the infinities as JavaScript spells them, which JSON cannot hold.
    .replace(/(?<=:\s*)(-?)Infinity(?=\s*[,}])/g, (_all, sign: string) => `${INFINITE}${sign}"`);
  return JSON.parse(exact, (_key, value) =>
    typeof value === 'string' && value.startsWith(INFINITE.slice(1)) ? (value.endsWith('-') ? -Infinity : Infinity) : value,
  );
}

/** Every feature of every layer of `file`, as GDAL reads it, in WGS 84. */
export function reference(row: Row, file: string, mode: Mode, kept: (layer: string) => boolean = () => true): Feature[] {
  const open = (row.gdalOpen ?? []).flatMap((option) => ['-oo', option]);
  // GML without its schema, read all as text: GDAL is pointed at a schema that is not there.
  const config = row.gmlAsTextIn?.includes(mode)
    ? ['--config', 'GML_FIELDTYPES', 'ALWAYS_STRING', '-oo', `XSD=${join(work, 'no-such-schema.xsd')}`]
    : [];
  // A .gfs that GDAL leaves beside a GML file would type the next reading.
  const noGfs = file.endsWith('.gml') ? ['-oo', 'WRITE_GFS=NO'] : [];
  const layers = layersOf(file, [...config, ...noGfs, ...open]).filter(
    (layer) => (!row.gdalLayers || row.gdalLayers.includes(layer)) && kept(layer),
  );
  return layers.flatMap((layer) => {
    const system = row.noSystem ? [] : ['-t_srs', 'EPSG:4326'];
    const text = ogr([
      ...config, '-f', 'GeoJSON', '-lco', 'WRITE_NON_FINITE_VALUES=YES', ...system, ...noGfs, ...open, '/vsistdout/', file, layer,
    ]);
    return (parseExact(text) as FeatureCollection).features;
  });
}

const near = (a: number, b: number) => a === b || Math.abs(a - b) <= 1e-6 * Math.max(1, Math.abs(b));

/** Same positions; a height GDAL gives must be the page's too, except where GDAL adds its own (`ownHeights`). */
function samePositions(a: unknown, b: unknown, ownHeights: boolean): boolean {
  if (typeof a === 'number' && typeof b === 'number') return near(a, b);
  if (!Array.isArray(a) || !Array.isArray(b)) return false;
  if (typeof a[0] === 'number' && typeof b[0] === 'number') {
    if (!ownHeights && a.length !== b.length) return false;
    return b.slice(0, ownHeights ? 2 : b.length).every((value, i) => typeof a[i] === 'number' && near(a[i], value as number));
  }
  return a.length === b.length && a.every((value, i) => samePositions(value, b[i], ownHeights));
}

/** A ring with its orientation and first vertex fixed, so rings compare as shapes. */
function normalRing(ring: Position[]): Position[] {
  const open = ring.slice(0, -1);
  let area = 0;
  for (let i = 0; i < open.length; i++) {
    const [x1, y1] = open[i];
    const [x2, y2] = open[(i + 1) % open.length];
    area += x1 * y2 - x2 * y1;
  }
  const turned = area < 0 ? open.reverse() : open;
  let first = 0;
  turned.forEach(([x, y], i) => {
    const [bx, by] = turned[first];
    if (x < bx || (x === bx && y < by)) first = i;
  });
  const rolled = [...turned.slice(first), ...turned.slice(0, first)];
  return [...rolled, rolled[0]];
}

function normalGeometry(shape: Geometry | null | undefined): unknown {
  if (!shape) return null;
  const isEmpty =
    shape.type === 'GeometryCollection' ? shape.geometries.length === 0 : (shape.coordinates as unknown[]).length === 0;
  // An empty geometry and no geometry are alike to a reader of most formats.
  if (isEmpty) return null;
  switch (shape.type) {
    case 'Polygon':
      return { type: shape.type, coordinates: shape.coordinates.map(normalRing) };
    case 'MultiPolygon':
      return { type: shape.type, coordinates: shape.coordinates.map((p) => p.map(normalRing)) };
    case 'GeometryCollection':
      return { type: shape.type, geometries: shape.geometries.map(normalGeometry) };
    default:
      return shape;
  }
}

function sameGeometry(page: Geometry | null, gdal: Geometry | null, ownHeights: boolean): boolean {
  const a = normalGeometry(page) as { type: string; coordinates?: unknown } | null;
  const b = normalGeometry(gdal) as { type: string; coordinates?: unknown } | null;
  if (a === null || b === null) return a === b;
  return a.type === b.type && samePositions(a.coordinates, b.coordinates, ownHeights);
}

const KML_NAMES: Record<string, string> = { Name: 'name', Description: 'description' };
const KML_DISPLAY_FIELDS = ['tessellate', 'extrude', 'visibility', 'drawOrder', 'icon', 'altitudeMode', 'begin', 'end', 'timestamp', 'snippet'];

function onePart(shape: Geometry | null): Geometry | null {
  if (shape?.type === 'MultiLineString' && shape.coordinates.length === 1) return { type: 'LineString', coordinates: shape.coordinates[0] };
  if (shape?.type === 'MultiPoint' && shape.coordinates.length === 1) return { type: 'Point', coordinates: shape.coordinates[0] };
  return shape;
}

/** A value as a difference names it (JSON would write the infinities as null). */
const shown = (value: unknown) => (typeof value === 'number' && !Number.isFinite(value) ? String(value) : JSON.stringify(value));

/** What differs between the page's features and GDAL's, one line per difference. */
export function differences(row: Row, page: Feature[], gdal: Feature[]): string[] {
  const out: string[] = [];
  if (page.length !== gdal.length) out.push(`${page.length} features in the page, ${gdal.length} in GDAL`);
  gdal.forEach((expected, index) => {
    const actual = page[index];
    if (!actual) return;
    // KML and GPX readers in GDAL add heights of their own.
    const ownHeights = Boolean(row.kml || row.gdalLayers);
    if (!sameGeometry(actual.geometry, row.singleAsMulti ? onePart(expected.geometry) : expected.geometry, ownHeights)) {
      out.push(`feature ${index}: geometry ${JSON.stringify(actual.geometry)} is not ${JSON.stringify(expected.geometry)}`);
    }
    if (row.idField && actual.id !== expected.properties?.[row.idField]) {
      out.push(`feature ${index}: id is ${JSON.stringify(actual.id)}, GDAL has ${JSON.stringify(expected.properties?.[row.idField])}`);
    }
    const names = (row.attributes ?? Object.keys(expected.properties ?? {})).filter(
      (name) => !(row.kml && KML_DISPLAY_FIELDS.includes(name)) && name !== row.idField,
    );
    for (const gdalName of names) {
      const want = expected.properties?.[gdalName] ?? null;
      const name = row.kml ? (KML_NAMES[gdalName] ?? gdalName) : gdalName;
      const props = actual.properties ?? {};
      if (!(name in props) && row.absentIsNull && want === null) continue;
      const got = props[name];
      const same = typeof want === 'number' && typeof got === 'number' ? near(got, want) : Object.is(got, want);
      if (!same) out.push(`feature ${index}: ${name} is ${shown(got)}, GDAL has ${shown(want)}`);
    }
  });
  return out;
}


/** What the page made of a file: its layers (one per GeoPackage table), each read or refused. */
export type PageLayer = { table?: string; features?: Feature[]; error?: string };

/** Reads a written file in a mode; in the shell the user picked `picked` first. */
export type PageReader = (mode: Mode, written: Written, picked: string[]) => Promise<PageLayer[]>;

/** One row of the table in both modes: refusals as the row expects them, and every feature as GDAL reads it. */
export async function checkRow(row: Row, work: string, read: PageReader) {
  const written = row.write(work);
  const refusedTables = row.refusedTables ?? {};
  const kept = (table?: string) => table === undefined || !refusedTables[table];
  for (const mode of ['browser', 'shell'] as const) {
    const layers = await read(mode, written, row.pickMainOnly ? [written.file] : written.files);
    if (row.refused) {
      expect(layers.map((l) => l.error ?? 'read without refusal').join('\n'), mode).toMatch(row.refused);
      continue;
    }
    for (const layer of layers) {
      const refusal = layer.table !== undefined ? refusedTables[layer.table] : undefined;
      if (refusal) expect(layer.error, `${mode}: ${layer.table}`).toMatch(refusal);
      else if (layer.error) throw new Error(`${mode}: ${layer.error}`);
    }
    const tables = layers.map((l) => l.table).filter((t) => t !== undefined);
    if (tables.length) expect(tables, `${mode}: one layer per table`).toEqual(layersOf(written.file, []));
    const features = layers.filter((l) => kept(l.table)).flatMap((l) => l.features ?? []);
    expect(differences(row, features, reference(row, written.file, mode, kept)).join('\n'), mode).toBe('');
  }
}

/** Features of the large file the test compares: a few, first and last among them. */
export const LARGE_SAMPLE = [0, 1, 12_345, 200_000, LARGE_POINTS - 1];

/** The large GeoJSON as the page read it in both modes: every feature there, the sampled ones as written. */
export async function checkLargeGeoJson(
  read: (mode: Mode, path: string) => Promise<{ error?: string; count?: number; sample?: Feature[] }[]>,
) {
  const path = await writeLargeGeoJson();
  expect(gdalFeatureCount(path)).toBe(LARGE_POINTS);
  for (const mode of ['browser', 'shell'] as const) {
    const layers = await read(mode, path);
    expect(layers.map((l) => l.error ?? ''), mode).toEqual(['']);
    expect(layers[0].count, mode).toBe(LARGE_POINTS);
    expect(layers[0].sample, mode).toEqual(LARGE_SAMPLE.map(largePoint));
  }
}
