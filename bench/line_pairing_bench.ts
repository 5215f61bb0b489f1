// Pairing a table's features with its lines before a save (lineEdits) when
// every feature is a new object with one value changed, as after a plugin
// that maps over all features, against reading the same table's lines
// (readDelimitedFeatures): both walk every line once, so a ratio that stays
// the same from 1,000 to 100,000 rows says the pairing takes time in
// proportion to the rows. Run: frontend/node_modules/.bin/vite-node bench/line_pairing_bench.ts
import type { Feature } from 'geojson';
import { lineEdits, readDelimitedFeatures } from '../frontend/src/localData/formats/delimited';

const ROWS = [1_000, 10_000, 100_000];
const REPEATS = 5;

function table(rows: number): string {
  const lines = ['id,lon,lat,name,kind,note'];
  for (let index = 0; index < rows; index += 1) lines.push(`${index},${(index % 360) - 180},${(index % 180) - 90},"n${index}",k${index % 7},x`);
  return lines.join('\n');
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function main() {
  const ratios: [number, number][] = [];
  for (const rows of ROWS) {
    const text = table(rows);
    const pairing: number[] = [];
    const reading: number[] = [];
    // The sides take turns, so a burst of load meets both.
    for (let repeat = 0; repeat < REPEATS; repeat += 1) {
      let start = performance.now();
      const read = readDelimitedFeatures(text, null) as Feature[];
      reading.push(performance.now() - start);
      const edited = read.map((feature) => ({ ...feature, properties: { ...feature.properties, name: `m${String(feature.properties?.id)}` } }));
      start = performance.now();
      const edits = await lineEdits(edited, read);
      pairing.push(performance.now() - start);
      if (edits?.filter(Boolean).length !== rows) throw new Error(`only ${edits?.filter(Boolean).length} of ${rows} features were paired`);
    }
    const ratio = median(pairing) / median(reading);
    ratios.push([rows, ratio]);
    console.log(
      `${rows.toLocaleString('en')} rows: pairing ${median(pairing).toFixed(1)} ms [${Math.min(...pairing).toFixed(1)}–${Math.max(...pairing).toFixed(1)}], ` +
        `reading ${median(reading).toFixed(1)} ms [${Math.min(...reading).toFixed(1)}–${Math.max(...reading).toFixed(1)}], ratio ${ratio.toFixed(2)}`,
    );
  }
  console.log(`pairing / reading: ${ratios.map(([rows, ratio]) => `${rows.toLocaleString('en')} rows ${ratio.toFixed(2)}`).join(', ')}`);
}

void main();
