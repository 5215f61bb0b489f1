import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { isPlainWgs84, readDbf, readShapefileParts } from './shapefile';

// towns.shp: two points written by GDAL (see the fixtures' README).
const towns = new Uint8Array(readFileSync(resolve(__dirname, '../../../../tests/fixtures/local-data/towns.shp')));

type Column = [name: string, type: string, length: number, decimals?: number];

/** A dBASE III table with the given language driver byte and rows of raw field bytes. */
function dbf(languageDriver: number, columns: Column[], rows: (string | number[])[][]): Uint8Array {
  const headerLength = 32 + columns.length * 32 + 1;
  const recordLength = 1 + columns.reduce((sum, [, , length]) => sum + length, 0);
  const bytes = new Uint8Array(headerLength + rows.length * recordLength).fill(0x20);
  const view = new DataView(bytes.buffer);
  bytes.fill(0, 0, headerLength);
  bytes[0] = 3;
  view.setUint32(4, rows.length, true);
  view.setUint16(8, headerLength, true);
  view.setUint16(10, recordLength, true);
  bytes[29] = languageDriver;
  columns.forEach(([name, type, length, decimals = 0], i) => {
    const at = 32 + i * 32;
    bytes.set(Array.from(name, (c) => c.charCodeAt(0)), at);
    bytes[at + 11] = type.charCodeAt(0);
    bytes[at + 16] = length;
    bytes[at + 17] = decimals;
  });
  bytes[headerLength - 1] = 0x0d;
  rows.forEach((row, r) => {
    let at = headerLength + r * recordLength + 1;
    row.forEach((value, c) => {
      bytes.set(typeof value === 'string' ? Array.from(value, (ch) => ch.charCodeAt(0)) : value, at);
      at += columns[c][2];
    });
  });
  return bytes;
}

const COLUMNS: Column[] = [['name', 'C', 8], ['day', 'D', 8], ['big', 'N', 20], ['ratio', 'N', 8, 3], ['ok', 'L', 1]];
// "Zürich" with ü as 0xFC: Windows-1252, and Latin-1.
const zurich = [0x5a, 0xfc, 0x72, 0x69, 0x63, 0x68];

describe('readDbf', () => {
  it('decodes text by the language driver byte when there is no .cpg, and by the .cpg over it', () => {
    const table = dbf(0x57, COLUMNS, [[zurich, '', '', '', '?']]);
    expect(readDbf(table)[0]?.name).toBe('Zürich');
    expect(readDbf(dbf(0x02, COLUMNS, [[[0x81], '', '', '', '']]))[0]?.name).toBe('ü');
    expect(readDbf(table, 'UTF-8')[0]?.name).toBe('Z\uFFFDrich');
    expect(readDbf(dbf(0, COLUMNS, [[[0xc3, 0xbc], '', '', '', '']]))[0]?.name).toBe('ü');
  });

  it('reads dates as dates, empty values as null and integers beyond 2^53 exact', () => {
    const rows = readDbf(
      dbf(0x57, COLUMNS, [
        ['a', '20240229', '   9007199254740993', '  -0.250', 'T'],
        ['', '        ', '                    ', '********', ' '],
        ['b', '00000000', '                  42', '   1.500', 'f'],
      ]),
    );
    expect(rows).toEqual([
      { name: 'a', day: '2024-02-29', big: '9007199254740993', ratio: -0.25, ok: true },
      { name: null, day: null, big: null, ratio: null, ok: null },
      { name: 'b', day: null, big: 42, ratio: 1.5, ok: false },
    ]);
  });
});

describe('readShapefileParts', () => {
  it('reads a whole .shp with its rows', async () => {
    const table = dbf(0x57, [['name', 'C', 8]], [['Lisbon'], ['Cape']]);
    const read = await readShapefileParts({ shp: towns, dbf: table });
    expect(read.features.map((f) => [f.properties?.name, f.geometry])).toEqual([
      ['Lisbon', { type: 'Point', coordinates: [-9.14, 38.72] }],
      ['Cape', { type: 'Point', coordinates: [18.42, -33.92] }],
    ]);
  });

  it.each([
    ['empty', new Uint8Array(0), 'The .shp file is empty (0 bytes).'],
    ['cut inside its header', towns.slice(0, 60), 'The .shp file is too short to be a shapefile (60 bytes).'],
    ['cut inside its last record', towns.slice(0, towns.length - 4), 'The .shp file is truncated: its header gives 156 bytes, the file holds 152.'],
  ])('refuses a .shp that is %s, saying so', async (_, shp, message) => {
    await expect(readShapefileParts({ shp })).rejects.toThrow(message);
  });

  it('refuses a .shp whose header length was cut with the file', async () => {
    const shp = towns.slice(0, towns.length - 4);
    new DataView(shp.buffer).setInt32(24, shp.length / 2);
    await expect(readShapefileParts({ shp })).rejects.toThrow(
      'The .shp file is truncated: its record at byte 128 runs past the end of the file.',
    );
  });
});

describe('isPlainWgs84', () => {
  const degree = 'PRIMEM["Greenwich",0.0],UNIT["Degree",0.0174532925199433]';
  it.each([
    ['GDAL\'s EPSG:4326', `GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",SPHEROID["WGS_1984",6378137.0,298.257223563]],${degree}]`, true],
    ['OGC WKT with authorities', 'GEOGCS["WGS 84", DATUM["WGS_1984", SPHEROID["WGS 84",6378137,298.257223563]], PRIMEM["Greenwich",0], UNIT["degree",0.0174532925199433,AUTHORITY["EPSG","9122"]]]', true],
    ['another datum', `GEOGCS["GCS_North_American_1983",DATUM["D_North_American_1983",SPHEROID["GRS_1980",6378137.0,298.257222101]],${degree}]`, false],
    ['the Paris meridian', 'GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",SPHEROID["WGS_1984",6378137.0,298.257223563]],PRIMEM["Paris",2.33722917],UNIT["Degree",0.0174532925199433]]', false],
    ['grads', 'GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",SPHEROID["WGS_1984",6378137.0,298.257223563]],PRIMEM["Greenwich",0.0],UNIT["Grad",0.01570796326794897]]', false],
    ['latitude first', `GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],${degree},AXIS["Latitude",NORTH],AXIS["Longitude",EAST]]`, false],
    ['a projection on WGS 84', `PROJCS["WGS_1984_UTM_Zone_10N",GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",SPHEROID["WGS_1984",6378137.0,298.257223563]],${degree}],PROJECTION["Transverse_Mercator"],UNIT["Meter",1.0]]`, false],
  ])('%s: %s', (_, prj, plain) => {
    expect(isPlainWgs84(prj)).toBe(plain);
  });
});
