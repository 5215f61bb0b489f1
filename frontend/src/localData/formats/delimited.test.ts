import type { Feature } from 'geojson';
import { describe, expect, it } from 'vitest';
import { lineEdits, readDelimitedFeatures } from './delimited';

const TABLE = 'name;lon;lat;pop\r\nSion;7,36;46,23;35000\r\n\r\nBern;7,44;46,95;134000\rChur;9,53;46,85;38000;extra\n';
const read = () => readDelimitedFeatures(TABLE, null, '"String","Real","Real","Integer"') as Feature[];
const unchanged = (record: string) => ({ record, changed: [], geometry: false });

describe('a delimited table', () => {
  it('reads every line, whatever its line end, and no cells beyond the header', () => {
    expect(read().map((feature) => [feature.properties, feature.geometry])).toEqual([
      [{ name: 'Sion', pop: 35000 }, { type: 'Point', coordinates: [7.36, 46.23] }],
      [{ name: 'Bern', pop: 134000 }, { type: 'Point', coordinates: [7.44, 46.95] }],
      [{ name: 'Chur', pop: 38000 }, { type: 'Point', coordinates: [9.53, 46.85] }],
    ]);
  });

  it('names, for each feature saved, the line it stands for and what changed from its reading', () => {
    const [sion, bern, chur] = read();
    const moved = { ...bern, geometry: { type: 'Point' as const, coordinates: [7.5, 46.25] } };
    const added: Feature = { type: 'Feature', properties: { name: 'Thun' }, geometry: { type: 'Point', coordinates: [7.6, 46.7] } };
    // Sion removed; Bern moved (a new object); Chur's population changed in place; one feature added.
    (chur.properties as Record<string, unknown>).pop = 40000;
    expect(lineEdits([added], [added])).toBeNull(); // a layer not read from a table
    const baseline = [sion, bern, chur];
    expect(lineEdits([moved, chur, added], baseline)).toEqual([
      { record: 'Bern;7,44;46,95;134000', changed: [], geometry: true },
      { record: 'Chur;9,53;46,85;38000;extra', changed: ['pop'], geometry: false },
      null,
    ]);
  });

  it('pairs features kept elsewhere (a project) with the lines of the same values, and an edited one with its place', () => {
    const baseline = read();
    const kept = JSON.parse(JSON.stringify(baseline)) as Feature[];
    kept[1].properties = { ...kept[1].properties, name: 'Bern West' };
    expect(lineEdits(kept, baseline)).toEqual([
      unchanged('Sion;7,36;46,23;35000'),
      { record: 'Bern;7,44;46,95;134000', changed: ['name'], geometry: false },
      unchanged('Chur;9,53;46,85;38000;extra'),
    ]);
  });
});
