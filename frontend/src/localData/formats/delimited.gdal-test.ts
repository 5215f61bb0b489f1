// The page's reading of delimited tables against GDAL's: the same file read
// by both, each feature's name and point compared. Needs gdal-bin.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { readDelimitedFeatures } from './delimited';

const work = mkdtempSync(join(tmpdir(), 'quillmor-delimited-'));
afterAll(() => rmSync(work, { recursive: true, force: true }));

const TABLES: [string, string][] = [
  ['decimal commas between semicolons', 'name;lon;lat\nSion;7,36;46,23\nBern;7.44;46.95\nChur;"9,53";46,85\n'],
  [
    'cells that are not wholly numbers',
    'name,lon,lat\nSion,"7,36",46.23\ndeg,7.5°,46\nlist,"7,3,6",46\nspaced, 7.5 ,46\nexp,1e1,4E1\ninf,inf,1\nhex,0x10,1\nnolat,7.36,\nna,N/A,N/A\n',
  ],
  ['mixed line ends, blank lines and long and short rows', 'name,lon,lat\nA,1,2\r\nB,3,4\rC,5,6,7,8\n\n\nD,7\n"E\nF",1,1'],
  ['CR-only line ends', 'name,lon,lat\rA,1,2\rB,3,4\r'],
];

/** Each feature's name and point as GDAL reads the file. */
function gdalReading(path: string): [unknown, unknown][] {
  const text = execFileSync('ogr2ogr', ['-q', '-f', 'GeoJSON', '/vsistdout/', path, '-oo', 'X_POSSIBLE_NAMES=lon', '-oo', 'Y_POSSIBLE_NAMES=lat'], {
    encoding: 'utf8',
  });
  return (JSON.parse(text) as { features: { properties: { name: string }; geometry: { coordinates: number[] } | null }[] }).features.map(
    (feature) => [feature.properties.name, feature.geometry?.coordinates ?? null],
  );
}

describe('delimited tables read as GDAL reads them', () => {
  it.each(TABLES)('%s', (name, text) => {
    const path = join(work, `${name.replace(/\W+/g, '-')}.csv`);
    writeFileSync(path, text);
    const page = (readDelimitedFeatures(text, null) ?? []).map((feature) => [
      feature.properties?.name,
      feature.geometry?.type === 'Point' ? feature.geometry.coordinates : null,
    ]);
    expect(page).toEqual(gdalReading(path));
  });
});
