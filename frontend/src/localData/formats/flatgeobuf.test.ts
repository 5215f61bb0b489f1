import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { countFlatGeobuf, readFlatGeobuf } from './flatgeobuf';

// Three features with a spatial index, written by GDAL (see the fixtures' README).
const places = new Uint8Array(readFileSync(resolve(__dirname, '../../../../tests/fixtures/vector-formats/places.fgb')));

describe('readFlatGeobuf', () => {
  it('reads a whole file', async () => {
    expect((await readFlatGeobuf(places)).features).toHaveLength(3);
  });

  it.each([
    ['empty', 0, 'The file is empty (0 bytes).'],
    ['cut in its magic bytes', 2, 'The FlatGeobuf file is truncated: it ends within its header (2 bytes).'],
    ['cut in its header', 100, 'The FlatGeobuf file is truncated: it ends within its header (100 bytes).'],
    ['cut in its last feature', places.length - 10, 'The FlatGeobuf file is truncated: it holds 2 of 3 features whole.'],
  ])('says what is wrong with a file that is %s', async (_, length, message) => {
    await expect(readFlatGeobuf(places.slice(0, length))).rejects.toThrow(message);
  });

  it('refuses a file that is not FlatGeobuf, and counts only a readable one', async () => {
    await expect(readFlatGeobuf(new TextEncoder().encode('{"type":"FeatureCollection"}'))).rejects.toThrow(
      'The file is not a FlatGeobuf file.',
    );
    await expect(countFlatGeobuf(new Uint8Array(0))).rejects.toThrow('The file is empty (0 bytes).');
    expect(await countFlatGeobuf(places)).toBe(3);
  });
});
