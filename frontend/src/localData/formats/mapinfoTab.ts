// MapInfo tables in their native binary form, read in the page: the .tab
// text names the fields, the .dat (dBase layout, with MapInfo's binary
// numbers) holds the rows, the .id gives each row's object offset in the
// .map, and the .map holds points, lines, polylines, regions and rectangles
// in integer coordinates. Objects of other kinds (text, arcs, ellipses,
// multipoints, collections) come without a geometry.
import type { Feature, FeatureCollection, Geometry, Position } from 'geojson';
import { toWgs84 } from './projection';

/** Reads a companion file of the table by extension ("map", "id", "dat"); null when there is none. */
export type TabCompanion = (extension: string) => Promise<Uint8Array | null>;

interface TabField {
  name: string;
  type: string;
}

interface TabDefinition {
  fields: TabField[];
  charset: string;
}

// MapInfo's charset names to the decoder's labels; "Neutral" means the bytes are not recoded.
const CHARSETS: Record<string, string> = {
  neutral: 'utf-8',
  'utf-8': 'utf-8',
  windowslatin1: 'windows-1252',
  iso8859_1: 'iso-8859-1',
  windowslatin2: 'windows-1250',
  windowscyrillic: 'windows-1251',
  windowsgreek: 'windows-1253',
  windowsturkish: 'windows-1254',
};

function fail(reason: string): never {
  throw new Error(reason);
}

/** The field list and charset of a native table's .tab text. */
export function parseTabDefinition(text: string): TabDefinition {
  const lines = text.split(/\r?\n/).map((line) => line.trim());
  const charset = /^!charset\s+(\S+)/im.exec(text)?.[1] ?? 'Neutral';
  const type = lines.find((line) => /^type\s/i.test(line));
  if (!type || !/^type\s+native\b/i.test(type)) {
    fail('Only native MapInfo tables can be read in the page; this .tab file describes another kind of table.');
  }
  const start = lines.findIndex((line) => /^fields\s+\d+/i.test(line));
  if (start < 0) fail('The .tab file lists no fields.');
  const count = Number(/^fields\s+(\d+)/i.exec(lines[start])![1]);
  const fields: TabField[] = [];
  for (const line of lines.slice(start + 1, start + 1 + count)) {
    const match = /^("[^"]+"|\S+)\s+([A-Za-z]+)/.exec(line);
    if (!match) fail(`The .tab file has an unreadable field line: ${line}`);
    fields.push({ name: match[1].replace(/^"|"$/g, ''), type: match[2].toLowerCase() });
  }
  if (fields.length !== count) fail('The .tab file lists fewer fields than it announces.');
  return { fields, charset };
}

// ---- .dat: the rows -------------------------------------------------------

interface DatTable {
  rows: number;
  /** The row's properties; null for a deleted row. */
  row(index: number): Record<string, unknown> | null;
}

function readDat(bytes: Uint8Array, definition: TabDefinition): DatTable {
  if (bytes.length < 32) fail('The .dat file is too short.');
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const rows = view.getUint32(4, true);
  const headerLength = view.getUint16(8, true);
  const recordLength = view.getUint16(10, true);
  const widths: number[] = [];
  for (let at = 32; at + 32 <= headerLength && bytes[at] !== 0x0d; at += 32) widths.push(bytes[at + 16]);
  if (widths.length !== definition.fields.length) {
    fail(`The .dat file has ${widths.length} fields where the .tab file lists ${definition.fields.length}.`);
  }
  if (headerLength + rows * recordLength > bytes.length) fail('The .dat file ends early.');
  const decoder = new TextDecoder(CHARSETS[definition.charset.toLowerCase()] ?? 'utf-8');
  const text = (at: number, width: number) =>
    // Text ends at its first NUL; spaces are kept as written, as GDAL keeps them.
    decoder.decode(bytes.subarray(at, at + width)).replace(/\0.*$/s, '');
  const date = (at: number): string | null => {
    const year = view.getInt16(at, true);
    if (year === 0) return null;
    const pad = (n: number) => String(n).padStart(2, '0');
    return `${String(year).padStart(4, '0')}-${pad(bytes[at + 2])}-${pad(bytes[at + 3])}`;
  };
  const time = (at: number): string => {
    const ms = view.getInt32(at, true);
    const pad = (n: number) => String(Math.floor(n)).padStart(2, '0');
    // Milliseconds are written only when there are some, as GDAL does.
    const fraction = ms % 1000 ? `.${String(ms % 1000).padStart(3, '0')}` : '';
    return `${pad(ms / 3_600_000)}:${pad((ms / 60_000) % 60)}:${pad((ms / 1000) % 60)}${fraction}`;
  };
  const value = (type: string, at: number, width: number): unknown => {
    switch (type) {
      case 'integer':
        return view.getInt32(at, true);
      case 'smallint':
        return view.getInt16(at, true);
      case 'largeint':
        return Number(view.getBigInt64(at, true));
      case 'float':
        return view.getFloat64(at, true);
      case 'decimal': {
        const digits = text(at, width).trim();
        return digits === '' ? null : Number(digits);
      }
      case 'logical':
        return bytes[at] === 0x54 || bytes[at] === 0x74;
      case 'date':
        return date(at);
      case 'time':
        return time(at);
      case 'datetime': {
        const day = date(at);
        return day && `${day}T${time(at + 4)}`;
      }
      default:
        return text(at, width);
    }
  };
  return {
    rows,
    row(index) {
      const start = headerLength + index * recordLength;
      if (bytes[start] === 0x2a) return null;
      const properties: Record<string, unknown> = {};
      let at = start + 1;
      definition.fields.forEach((field, i) => {
        properties[field.name] = value(field.type, at, widths[i]);
        at += widths[i];
      });
      return properties;
    },
  };
}

// ---- .map: the objects ----------------------------------------------------

const MAGIC = 42424242;
const COORD_HEADER = 8;

class MapFile {
  readonly view: DataView;
  readonly blockSize: number;
  readonly quadrant: number;
  readonly scale: [number, number];
  readonly displacement: [number, number];
  readonly projection: number;
  /** Web Mercator as MapInfo writes it: Mercator (10) on datum 157 in metres (7), central meridian 0. */
  readonly webMercator: boolean;

  constructor(readonly bytes: Uint8Array) {
    if (bytes.length < 0x200) fail('The .map file is too short.');
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    if (this.view.getInt32(0x100, true) !== MAGIC) fail('The .map file is not a MapInfo map file.');
    this.blockSize = this.view.getInt16(0x106, true) || 512;
    this.quadrant = bytes[0x161];
    this.projection = bytes[0x16d];
    this.webMercator =
      this.projection === 10 && this.view.getInt16(0x16a, true) === 157 && bytes[0x16f] === 7 && this.view.getFloat64(0x190, true) === 0;
    this.scale = [this.view.getFloat64(0x170, true), this.view.getFloat64(0x178, true)];
    this.displacement = [this.view.getFloat64(0x180, true), this.view.getFloat64(0x188, true)];
    if (!(this.scale[0] > 0 && this.scale[1] > 0)) fail('The .map file has no coordinate scale.');
  }

  check(at: number, length: number): void {
    if (at < 0 || at + length > this.bytes.length) fail('The .map file ends early.');
  }

  int16(at: number): number {
    this.check(at, 2);
    return this.view.getInt16(at, true);
  }

  int32(at: number): number {
    this.check(at, 4);
    return this.view.getInt32(at, true);
  }

  /** Integer coordinates to the table's own coordinates, by the origin's quadrant. */
  position(x: number, y: number): Position {
    const flipX = this.quadrant === 0 || this.quadrant === 2 || this.quadrant === 3;
    const flipY = this.quadrant === 0 || this.quadrant === 3 || this.quadrant === 4;
    return [
      flipX ? -(x + this.displacement[0]) / this.scale[0] : (x - this.displacement[0]) / this.scale[0],
      flipY ? -(y + this.displacement[1]) / this.scale[1] : (y - this.displacement[1]) / this.scale[1],
    ];
  }
}

/**
 * Reads an object's coordinate data, which runs through a chain of
 * coordinate blocks: each starts with its type, the bytes it uses and the
 * next block's offset.
 */
class CoordStream {
  private at: number;
  private block: number;
  private end = 0;
  private readonly visited = new Set<number>();

  constructor(private readonly map: MapFile, offset: number) {
    this.block = offset - (offset % map.blockSize);
    this.at = offset - this.block < COORD_HEADER ? this.block + COORD_HEADER : offset;
    this.enter(this.block);
  }

  private enter(block: number): void {
    // A chain that comes back to a block it passed would never end.
    if (this.visited.has(block)) fail('The .map file has a looping chain of coordinate blocks.');
    this.visited.add(block);
    if (this.map.int16(block) !== 3) fail('The .map file has a broken coordinate block.');
    this.block = block;
    this.end = block + COORD_HEADER + this.map.int16(block + 2);
  }

  /** The offset of the next `count` bytes when they lie in one block; null when they run into the next. */
  private take(count: number): number | null {
    if (this.at >= this.end) {
      const next = this.map.int32(this.block + 4);
      if (next <= 0) fail('The .map file ends early.');
      this.enter(next);
      this.at = next + COORD_HEADER;
    }
    if (this.at + count > this.end) return null;
    this.map.check(this.at, count);
    this.at += count;
    return this.at - count;
  }

  /** A value split over two blocks, byte by byte. */
  private split(count: number): DataView {
    const out = new Uint8Array(count);
    for (let i = 0; i < count; i++) out[i] = this.map.bytes[this.take(1)!];
    return new DataView(out.buffer);
  }

  int16(): number {
    const at = this.take(2);
    return at === null ? this.split(2).getInt16(0, true) : this.map.view.getInt16(at, true);
  }

  int32(): number {
    const at = this.take(4);
    return at === null ? this.split(4).getInt32(0, true) : this.map.view.getInt32(at, true);
  }
}

type Kind = 'point' | 'line' | 'pline' | 'sections' | 'rect';
interface ObjectType {
  kind: Kind;
  compressed: boolean;
  region?: boolean;
  /** Wide section headers (vertex counts over 32,767). */
  wide?: boolean;
}

const OBJECT_TYPES: Record<number, ObjectType> = {
  0x01: { kind: 'point', compressed: true },
  0x02: { kind: 'point', compressed: false },
  0x28: { kind: 'point', compressed: true },
  0x29: { kind: 'point', compressed: false },
  0x2b: { kind: 'point', compressed: true },
  0x2c: { kind: 'point', compressed: false },
  0x04: { kind: 'line', compressed: true },
  0x05: { kind: 'line', compressed: false },
  0x07: { kind: 'pline', compressed: true },
  0x08: { kind: 'pline', compressed: false },
  0x0d: { kind: 'sections', compressed: true, region: true },
  0x0e: { kind: 'sections', compressed: false, region: true },
  0x25: { kind: 'sections', compressed: true },
  0x26: { kind: 'sections', compressed: false },
  0x2e: { kind: 'sections', compressed: true, region: true, wide: true },
  0x2f: { kind: 'sections', compressed: false, region: true, wide: true },
  0x31: { kind: 'sections', compressed: true, wide: true },
  0x32: { kind: 'sections', compressed: false, wide: true },
  0x13: { kind: 'rect', compressed: true },
  0x14: { kind: 'rect', compressed: false },
};

function closed(ring: Position[]): Position[] {
  const [first, last] = [ring[0], ring[ring.length - 1]];
  return first && (first[0] !== last[0] || first[1] !== last[1]) ? [...ring, first] : ring;
}

function readObject(map: MapFile, offset: number): Geometry | null {
  map.check(offset, 5);
  const type = OBJECT_TYPES[map.bytes[offset]];
  if (!type) return null;
  const block = offset - (offset % map.blockSize);
  const center = [map.int32(block + 4), map.int32(block + 8)];
  let at = offset + 5;
  // A coordinate pair in the object block: two 16-bit offsets from `origin`, or two 32-bit values.
  const pair = (origin: number[]): Position => {
    if (type.compressed) {
      const point = map.position(origin[0] + map.int16(at), origin[1] + map.int16(at + 2));
      at += 4;
      return point;
    }
    const point = map.position(map.int32(at), map.int32(at + 4));
    at += 8;
    return point;
  };
  switch (type.kind) {
    case 'point':
      return { type: 'Point', coordinates: pair(center) };
    case 'line':
      return { type: 'LineString', coordinates: [pair(center), pair(center)] };
    case 'rect': {
      const [[x0, y0], [x1, y1]] = [pair(center), pair(center)];
      return { type: 'Polygon', coordinates: [[[x0, y0], [x1, y0], [x1, y1], [x0, y1], [x0, y0]]] };
    }
    default:
      break;
  }
  const coordOffset = map.int32(at);
  const dataSize = map.int32(at + 4) & 0x7fffffff; // the top bit marks a smoothed line
  at += 8;
  const sectionCount = type.kind === 'pline' ? 1 : map.int16(at);
  if (type.kind !== 'pline') at += 2;
  at += type.compressed ? 4 : 8; // the label point
  const origin = type.compressed ? [map.int32(at), map.int32(at + 4)] : [0, 0];
  const stream = new CoordStream(map, coordOffset);
  const vertex = (): Position =>
    type.compressed
      ? map.position(origin[0] + stream.int16(), origin[1] + stream.int16())
      : map.position(stream.int32(), stream.int32());
  const vertexBytes = type.compressed ? 4 : 8;
  const sections: { vertices: number; holes: number }[] = [];
  if (type.kind === 'pline') {
    sections.push({ vertices: Math.floor(dataSize / vertexBytes), holes: 0 });
  } else {
    if (sectionCount <= 0) return null;
    for (let i = 0; i < sectionCount; i++) {
      const vertices = type.wide ? stream.int32() : stream.int16();
      const holes = stream.int16();
      for (let j = 0; j < 4; j++) if (type.compressed) stream.int16(); else stream.int32(); // the section's bounds
      stream.int32(); // where its vertices start: they follow the headers in order
      sections.push({ vertices, holes });
    }
  }
  const total = sections.reduce((sum, s) => sum + s.vertices, 0);
  if (sections.some((s) => s.vertices < 0) || total * vertexBytes > dataSize) fail('The .map file has a broken object.');
  const parts = sections.map((s) => Array.from({ length: s.vertices }, vertex));
  if (!type.region) {
    return parts.length === 1
      ? { type: 'LineString', coordinates: parts[0] }
      : { type: 'MultiLineString', coordinates: parts };
  }
  // A region's section with n holes is an outer ring followed by its n holes.
  const polygons: Position[][][] = [];
  for (let i = 0; i < parts.length; ) {
    const holes = Math.min(Math.max(sections[i].holes, 0), parts.length - i - 1);
    polygons.push(parts.slice(i, i + 1 + holes).map(closed));
    i += 1 + holes;
  }
  return polygons.length === 1
    ? { type: 'Polygon', coordinates: polygons[0] }
    : { type: 'MultiPolygon', coordinates: polygons };
}

const latin1 = (bytes: Uint8Array) => new TextDecoder('windows-1252').decode(bytes);

async function required(companion: TabCompanion, extension: string): Promise<Uint8Array> {
  return (await companion(extension)) ?? fail(`The table's .${extension} file was not found beside it.`);
}

/** The number of rows, from the .dat header alone. */
export async function countMapInfoTab(tab: Uint8Array, companion: TabCompanion): Promise<number> {
  parseTabDefinition(latin1(tab));
  const dat = await required(companion, 'dat');
  if (dat.length < 8) fail('The .dat file is too short.');
  return new DataView(dat.buffer, dat.byteOffset, dat.byteLength).getUint32(4, true);
}

/** A native MapInfo table with its companions, in WGS 84. */
export async function readMapInfoTab(tab: Uint8Array, companion: TabCompanion): Promise<FeatureCollection> {
  const definition = parseTabDefinition(latin1(tab));
  const dat = readDat(await required(companion, 'dat'), definition);
  const mapBytes = await companion('map');
  // A table without a .map file has rows but no geometry.
  const map = mapBytes ? new MapFile(mapBytes) : null;
  const ids = map ? await required(companion, 'id') : null;
  const idView = ids && new DataView(ids.buffer, ids.byteOffset, ids.byteLength);
  const features: Feature<Geometry | null>[] = [];
  for (let i = 0; i < dat.rows; i++) {
    const properties = dat.row(i);
    if (!properties) continue;
    const offset = idView && i * 4 + 4 <= idView.byteLength ? idView.getInt32(i * 4, true) : 0;
    const geometry = map && offset > 0 ? readObject(map, offset) : null;
    features.push({ type: 'Feature', properties, geometry });
  }
  // A row without an object has a null geometry, as GeoJSON allows.
  const collection = { type: 'FeatureCollection', features } as FeatureCollection;
  if (!map || map.projection === 1) return collection;
  if (map.webMercator) return toWgs84(collection, 3857, 'Web Mercator');
  return toWgs84(collection, -1, map.projection === 0 ? 'a non-earth MapInfo system' : `MapInfo projection ${map.projection}`);
}
