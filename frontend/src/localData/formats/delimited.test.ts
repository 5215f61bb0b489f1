import type { Feature } from 'geojson';
import { describe, expect, it } from 'vitest';
import { lineEdits, readDelimitedFeatures, rememberWrittenLines } from './delimited';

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

  it('names, for each feature saved, the line it stands for and what changed from its reading', async () => {
    const [sion, bern, chur] = read();
    const moved = { ...bern, geometry: { type: 'Point' as const, coordinates: [7.5, 46.25] } };
    const added: Feature = { type: 'Feature', properties: { name: 'Thun' }, geometry: { type: 'Point', coordinates: [7.6, 46.7] } };
    // Sion removed; Bern moved (a new object); Chur's population changed in place; one feature added.
    (chur.properties as Record<string, unknown>).pop = 40000;
    expect(await lineEdits([added], [added])).toBeNull(); // a layer not read from a table
    const baseline = [sion, bern, chur];
    expect(await lineEdits([moved, chur, added], baseline)).toEqual([
      { record: 'Bern;7,44;46,95;134000', changed: [], geometry: true },
      { record: 'Chur;9,53;46,85;38000;extra', changed: ['pop'], geometry: false },
      null,
    ]);
  });

  it('pairs features kept elsewhere (a project) with the lines of the same values, and an edited one with its place', async () => {
    const baseline = read();
    const kept = JSON.parse(JSON.stringify(baseline)) as Feature[];
    kept[1].properties = { ...kept[1].properties, name: 'Bern West' };
    expect(await lineEdits(kept, baseline)).toEqual([
      unchanged('Sion;7,36;46,23;35000'),
      { record: 'Bern;7,44;46,95;134000', changed: ['name'], geometry: false },
      unchanged('Chur;9,53;46,85;38000;extra'),
    ]);
  });

  it('gives a feature added where one was removed nothing of the removed line', async () => {
    const [sion, , chur] = read();
    const added: Feature = { type: 'Feature', properties: { name: 'Thun', pop: null }, geometry: { type: 'Point', coordinates: [7.6, 46.7] } };
    const choice = JSON.parse(JSON.stringify(chur)) as Feature; // a new object of the extra cell's line, its population changed
    (choice.properties as Record<string, unknown>).pop = 1;
    expect(await lineEdits([sion, added, choice], read())).toEqual([
      unchanged('Sion;7,36;46,23;35000'),
      null,
      { record: 'Chur;9,53;46,85;38000;extra', changed: ['pop'], geometry: false },
    ]);
  });

  it('after a save, pairs each saved feature with the line the file now holds for it', async () => {
    const baseline = read();
    const saved = baseline.map((feature) => ({ ...feature, properties: { ...feature.properties } }));
    (saved[2].properties as Record<string, unknown>).name = 'Chur West';
    rememberWrittenLines(saved, baseline, ['Sion;7,36;46,23;35000', 'Bern;7,44;46,95;134000', '"Chur West";9,53;46,85;38000;extra']);
    const again = [...saved];
    again[0] = { ...saved[0], properties: { ...saved[0].properties, pop: 1 } };
    expect(await lineEdits(again, saved)).toEqual([
      { record: 'Sion;7,36;46,23;35000', changed: ['pop'], geometry: false },
      unchanged('Bern;7,44;46,95;134000'),
      unchanged('"Chur West";9,53;46,85;38000;extra'),
    ]);
  });

  it('pairs 100,000 rows, every one a new object with a changed value, in time in proportion to the rows', async () => {
    const rows = 100_000;
    const text = ['id,lon,lat,name', ...Array.from({ length: rows }, (_, index) => `${index},${index % 180},${index % 90},"n${index}",x`)].join('\n');
    const baseline = readDelimitedFeatures(text, null) as Feature[];
    const edited = baseline.map((feature) => ({ ...feature, properties: { ...feature.properties, name: `m${String(feature.properties?.id)}` } }));
    // The page answers while the pairing runs: a timer set now fires before it ends.
    let answered = false;
    setTimeout(() => (answered = true), 0);
    const edits = await lineEdits(edited, baseline);
    expect(answered).toBe(true);
    expect(edits?.every((edit, index) => edit?.record === `${index},${index % 180},${index % 90},"n${index}",x` && edit.changed.join() === 'name')).toBe(true);
  }, 60_000);
});
