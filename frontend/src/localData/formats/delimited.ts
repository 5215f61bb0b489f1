// Delimited text tables (CSV, TSV): the page's reading of them, and what a
// save of an edited table tells the processing server. Lines end in CR LF,
// LF or CR, mixed in one file as GDAL allows; a cell is quoted only from its
// first character; a line longer than the header keeps its extra cells out
// of the features, as GDAL does. Coordinates are read as GDAL reads them:
// a decimal comma counts, a cell that is not wholly a number gives no point.
//
// Each feature read remembers its line's raw text, so a save can name the
// line each feature stands for and what changed from that line's reading;
// the server then leaves every other line as it was.

import type { Feature, Geometry } from 'geojson';
import Papa from 'papaparse';
import { exactIntegerText, realNumber } from './integers';
import { readWkt } from './wkt';

const LONGITUDE_NAMES = ['longitude', 'lon', 'lng', 'long', 'x'];
const LATITUDE_NAMES = ['latitude', 'lat', 'y'];
const WKT_NAMES = ['wkt', 'geometry', 'geom', 'the_geom', 'wkt_geometry'];
/** In the order the processing server's writer weighs them, so both find the same one. */
const SEPARATORS = [',', '\t', '|', ';'] as const;
const SAMPLE_ROWS = 10;

export type Separator = (typeof SEPARATORS)[number];

const escaped = (separator: string) => separator.replace(/[|\\]/g, '\\$&');
const cellPattern = (separator: string) => {
  const other = `[^${escaped(separator)}\\r\\n]*`;
  // The quoted part unrolled, so a long cell costs no backtracking state.
  return `(?:"[^"]*(?:""[^"]*)*"${other}|${other})`;
};

/**
 * The raw text of each line of the table that is not blank, line ends left
 * out (a quoted line end stays inside its cell); the first `most` of them.
 */
function tableLines(text: string, separator: string, most = Infinity): string[] {
  const cell = cellPattern(separator);
  const pattern = new RegExp(`(${cell}(?:${escaped(separator)}${cell})*)(\\r\\n|\\n|\\r|$)`, 'y');
  const lines: string[] = [];
  while (pattern.lastIndex < text.length && lines.length < most) {
    const line = (pattern.exec(text) as RegExpExecArray)[1];
    if (line) lines.push(line);
  }
  return lines;
}

/** The cells of one raw line, unquoted. */
function lineCells(line: string, separator: string): string[] {
  const pattern = new RegExp(cellPattern(separator), 'y');
  const cells: string[] = [];
  for (;;) {
    const raw = (pattern.exec(line) as RegExpExecArray)[0];
    const quoted = /^"([^"]*(?:""[^"]*)*)"([\s\S]*)$/.exec(raw);
    cells.push(quoted ? quoted[1].replace(/""/g, '"') + quoted[2] : raw);
    if (pattern.lastIndex >= line.length) return cells;
    pattern.lastIndex += 1;
  }
}

/** The separator that splits the header in most columns and the rows below it most evenly. */
function separatorOf(text: string): Separator {
  let best: Separator = ',';
  let bestScore: [number, number] | null = null;
  for (const separator of SEPARATORS) {
    const rows = tableLines(text, separator, SAMPLE_ROWS + 1).map((line) => lineCells(line, separator).length);
    if (rows.length === 0 || rows[0] < 2) continue;
    const score: [number, number] = [rows.slice(1).reduce((sum, count) => sum + Math.abs(count - rows[0]), 0), -rows[0]];
    if (!bestScore || score[0] < bestScore[0] || (score[0] === bestScore[0] && score[1] < bestScore[1])) {
      best = separator;
      bestScore = score;
    }
  }
  return best;
}

const DECIMAL = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;

/** A coordinate cell's number, as GDAL reads one (a lone comma is the decimal point); null for any other text. */
export function coordinateNumber(cell: string): number | null {
  let text = cell.trim();
  if (!text.includes('.') && text.indexOf(',') >= 0 && text.indexOf(',') === text.lastIndexOf(',')) text = text.replace(',', '.');
  if (!DECIMAL.test(text)) return null;
  const number = Number(text);
  return Number.isFinite(number) ? number : null;
}

function columnNamed(fields: string[], names: string[]): string | undefined {
  for (const name of names) {
    const found = fields.find((field) => field.trim().toLowerCase() === name);
    if (found !== undefined) return found;
  }
  return undefined;
}

function wktOrNull(text: string | undefined): Geometry | null {
  if (!text?.trim()) return null;
  try {
    return readWkt(text);
  } catch {
    return null;
  }
}

type CellValue = (cell: string) => unknown;

const DATE_TIME = /^(\d{4})[/-](\d{2})[/-](\d{2})(?:[ T](\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?))?(.*)$/;

/** A date or date-time cell in ISO form ("2024/02/29 10:11:12" → "2024-02-29T10:11:12"). */
function isoDate(cell: string): string {
  const match = DATE_TIME.exec(cell.trim());
  if (!match) return cell;
  const [, year, month, day, time, rest] = match;
  return `${year}-${month}-${day}${time ? `T${time}` : ''}${rest}`;
}

/**
 * How a column typed in a .csvt ("Integer", "Real(10.2)", "Date", ...) reads a
 * non-empty cell; null: as text. In a ";" table a Real takes a decimal comma, as in GDAL.
 */
function cellValueOf(type: string, separator: Separator): CellValue | null {
  const [, base, detail] = /^\s*(\w+)\s*(?:\(([^)]*)\))?/.exec(type) ?? [];
  switch (base?.toLowerCase()) {
    case 'integer':
    case 'integer64':
      if (detail?.toLowerCase() === 'boolean') return (cell) => /^(1|true|t|yes|y)$/i.test(cell.trim());
      return (cell) => (/^\s*[-+]?\d+\s*$/.test(cell) ? exactIntegerText(cell.trim().replace(/^\+/, '')) : cell);
    case 'real':
      return (cell) => {
        const number = realNumber(separator === ';' ? cell.replace(',', '.') : cell);
        return Number.isNaN(number) ? cell : number;
      };
    case 'date':
    case 'datetime':
      return isoDate;
    case 'time':
      return (cell) => cell;
    default:
      return null;
  }
}

/**
 * The column types of a .csvt (one line, a type per column); columns it types
 * other than as text read their cells as those types, an empty cell as null.
 */
function columnTypes(csvt: string, fields: string[], separator: Separator): Map<string, CellValue> {
  const types = Papa.parse<string[]>(csvt.replace(/^\uFEFF/, '').split(/\r?\n/)[0] ?? '', { header: false }).data[0] ?? [];
  const out = new Map<string, CellValue>();
  fields.forEach((field, index) => {
    const read = types[index] === undefined ? null : cellValueOf(types[index], separator);
    if (read) out.set(field, read);
  });
  return out;
}

/** How one table's lines become features. */
class TableReading {
  private readonly geometryColumns: Set<string | undefined>;

  constructor(
    readonly separator: Separator,
    private readonly fields: string[],
    private readonly lon: string | undefined,
    private readonly lat: string | undefined,
    private readonly wkt: string | undefined,
    private readonly typed: Map<string, CellValue>,
  ) {
    this.geometryColumns = new Set([lon, lat, wkt]);
  }

  read(line: string): Feature {
    const cells = lineCells(line, this.separator);
    const at = (name: string | undefined) => cells[this.fields.indexOf(name as string)];
    let geometry: Geometry | null = null;
    if (this.wkt !== undefined) geometry = wktOrNull(at(this.wkt));
    else {
      const x = coordinateNumber(at(this.lon) ?? '');
      const y = coordinateNumber(at(this.lat) ?? '');
      if (x !== null && y !== null) geometry = { type: 'Point', coordinates: [x, y] };
    }
    const properties: Record<string, unknown> = {};
    // A short line has no value for the columns it lacks; a long one's extra cells belong to no column.
    this.fields.forEach((field, index) => {
      if (this.geometryColumns.has(field) || index >= cells.length) return;
      const read = this.typed.get(field);
      properties[field] = !read ? cells[index] : cells[index] === '' ? null : read(cells[index]);
    });
    return { type: 'Feature', properties, geometry: geometry as Geometry };
  }
}

interface TableLine {
  table: TableReading;
  raw: string;
}

/** The line each feature read from a table came from. */
const lineOf = new WeakMap<Feature, TableLine>();

/**
 * Features from a delimited table whose longitude and latitude columns, or
 * else a well-known-text geometry column, can be found; null otherwise. A row
 * whose coordinates are missing or not numbers is kept without a geometry.
 * `csvt` is the .csvt beside the file, when there is one.
 */
export function readDelimitedFeatures(text: string, given: '\t' | null, csvt?: string | null): Feature[] | null {
  const body = text.replace(/^\uFEFF/, '');
  const separator = given ?? separatorOf(body);
  const lines = tableLines(body, separator);
  const fields = lines.length ? lineCells(lines[0], separator) : [];
  const lon = columnNamed(fields, LONGITUDE_NAMES);
  const lat = columnNamed(fields, LATITUDE_NAMES);
  const wkt = lon === undefined || lat === undefined ? columnNamed(fields, WKT_NAMES) : undefined;
  if ((lon === undefined || lat === undefined) && wkt === undefined) return null;
  const typed = csvt ? columnTypes(csvt, fields, separator) : new Map<string, CellValue>();
  const table = new TableReading(separator, fields, wkt === undefined ? lon : undefined, wkt === undefined ? lat : undefined, wkt, typed);
  return lines.slice(1).map((raw) => {
    const feature = table.read(raw);
    lineOf.set(feature, { table, raw });
    return feature;
  });
}

/** What a save tells of one feature: the raw line it stands for, the names of its changed values, a moved geometry. */
export interface LineEdit {
  record: string;
  changed: string[];
  geometry: boolean;
}

// Two texts that differ are told apart without writing them out again.
const same = (a: unknown, b: unknown) =>
  (a ?? null) === (b ?? null) || ((typeof a !== 'string' || typeof b !== 'string') && JSON.stringify(a ?? null) === JSON.stringify(b ?? null));

/** Each line's reading, made once: a pairing compares one line with several features. */
const readingOf = new WeakMap<TableLine, Feature>();

function readingOfLine(line: TableLine): Feature {
  let reading = readingOf.get(line);
  if (!reading) readingOf.set(line, (reading = line.table.read(line.raw)));
  return reading;
}

/** What differs between the line's reading and the feature, and of how many values (the geometry counted as one). */
function compared(line: TableLine, feature: Feature): { edit: LineEdit; differing: number; values: number } {
  const read = readingOfLine(line);
  const was = read.properties ?? {};
  const now = feature.properties ?? {};
  const names = [...new Set([...Object.keys(was), ...Object.keys(now)])];
  const edit = {
    record: line.raw,
    changed: names.filter((name) => !(name in was && name in now && same(was[name], now[name]))),
    geometry: !same(read.geometry, feature.geometry),
  };
  return { edit, differing: edit.changed.length + (edit.geometry ? 1 : 0), values: names.length + 1 };
}

/**
 * How many lines past the last paired one an unpaired feature's line is
 * looked for: the pairing then takes time in proportion to the features,
 * even when every feature is a new object.
 */
const SEARCH_SPAN = 64;

/** How long the pairing runs before it lets the page answer again. */
const STEP_MS = 12;

/** A pause that lets the page answer, once every STEP_MS of work. */
function pauses(): () => Promise<void> | null {
  let since = performance.now();
  return () => {
    if (performance.now() - since < STEP_MS) return null;
    return new Promise<void>((resolve) =>
      setTimeout(() => {
        since = performance.now();
        resolve();
      }, 0),
    );
  };
}

/**
 * For each feature to save, the table line it stands for and what differs
 * from that line's reading; null for a feature that stands for no line (a
 * new one). `read` holds the features as the table was last read or saved.
 * A feature stands for the line it was read from; an edit that made a new
 * object of a read feature, or a feature kept elsewhere (a project), stands
 * for the read feature of the same values, or else for the likeliest line
 * shortly after the line of the feature before it, when it keeps at least
 * half of that line's values (a feature added where one was removed takes
 * nothing of the removed line). Null when `read` was not read from a table.
 * The work pauses now and then so the page keeps answering.
 */
export async function lineEdits(features: Feature[], read: Feature[]): Promise<(LineEdit | null)[] | null> {
  const lines = read.map((feature) => lineOf.get(feature));
  if (!lines.some(Boolean)) return null;
  const pause = pauses();
  const indexOf = new Map(read.map((feature, index) => [feature, index]));
  const claimed = new Set<number>();
  const claim = (index: number | undefined) => (index !== undefined && lines[index] && !claimed.has(index) ? (claimed.add(index), index) : null);
  const at: (number | null)[] = features.map((feature) => claim(indexOf.get(feature)));
  const key = (feature: Feature) => JSON.stringify([feature.properties ?? null, feature.geometry ?? null]);
  // The unclaimed lines of each reading, in order; each is taken from the front.
  const byValue = new Map<string, number[]>();
  for (let index = 0; index < read.length; index += 1) {
    if (lines[index] && !claimed.has(index)) {
      const value = key(read[index]);
      const found = byValue.get(value);
      if (found) found.push(index);
      else byValue.set(value, [index]);
    }
    await pause();
  }
  for (let index = 0; index < features.length; index += 1) {
    if (at[index] === null) at[index] = claim(byValue.get(key(features[index]))?.shift());
    await pause();
  }
  // The bound of each unpaired feature: the line of the next paired feature.
  const next: number[] = new Array(features.length);
  for (let index = features.length - 1, bound = read.length; index >= 0; index -= 1) {
    next[index] = bound;
    if (at[index] !== null) bound = at[index] as number;
  }
  const edits: (LineEdit | null)[] = new Array(features.length).fill(null);
  let previous = -1;
  for (let index = 0; index < features.length; index += 1) {
    if (at[index] === null) {
      let best: { line: number; differing: number; edit: LineEdit } | undefined;
      const end = Math.min(next[index], previous + 1 + SEARCH_SPAN);
      for (let candidate = previous + 1; candidate < end; candidate += 1) {
        const line = lines[candidate];
        if (!line || claimed.has(candidate)) continue;
        const { edit, differing, values } = compared(line, features[index]);
        if (2 * differing <= values && (!best || differing < best.differing)) best = { line: candidate, differing, edit };
        // One value changed is as near as an unclaimed line comes (one of none would have been paired by value).
        if (best && best.differing <= 1) break;
      }
      at[index] = claim(best?.line);
      edits[index] = best?.edit ?? null;
    } else {
      edits[index] = compared(lines[at[index] as number] as TableLine, features[index]).edit;
    }
    if (at[index] !== null) previous = at[index] as number;
    await pause();
  }
  return edits;
}

/**
 * After a save, each saved feature stands for the line the file now holds
 * for it (`written[i]`, as the save wrote it), so a second save before the
 * file is read again keeps those lines as written.
 */
export function rememberWrittenLines(features: Feature[], read: Feature[], written: unknown[]): void {
  const table = read.map((feature) => lineOf.get(feature)).find(Boolean)?.table;
  if (!table || written.length !== features.length) return;
  features.forEach((feature, index) => {
    const raw = written[index];
    if (typeof raw === 'string') lineOf.set(feature, { table, raw });
    else lineOf.delete(feature);
  });
}
