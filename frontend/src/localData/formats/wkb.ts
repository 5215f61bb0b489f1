// Well-known binary geometries (ISO and extended flags for Z and M), as used
// inside GeoPackage blobs and GeoParquet columns.
import type { Geometry, Position } from 'geojson';

const MAX_DEPTH = 32;

// CircularString, CompoundCurve, CurvePolygon, MultiCurve, MultiSurface, Curve, Surface.
const CURVE_TYPES = [8, 9, 10, 11, 12, 13, 14];

/** Why curve geometries are refused: the page draws straight segments only and does not turn arcs into them. */
export const CURVES_REFUSED =
  'The data holds curve geometries (circular strings, compound curves, curve polygons, multi-curves or multi-surfaces), ' +
  'which Quillmor does not read. Convert them to straight segments first, for example with ogr2ogr -nlt CONVERT_TO_LINEAR.';

class Reader {
  private view: DataView;
  offset = 0;
  little = true;
  constructor(bytes: Uint8Array, offset: number) {
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.offset = offset;
  }
  private need(size: number): void {
    if (this.offset + size > this.view.byteLength) throw new Error('The geometry data ends early.');
  }
  byte(): number {
    this.need(1);
    return this.view.getUint8(this.offset++);
  }
  uint32(): number {
    this.need(4);
    const value = this.view.getUint32(this.offset, this.little);
    this.offset += 4;
    return value;
  }
  double(): number {
    this.need(8);
    const value = this.view.getFloat64(this.offset, this.little);
    this.offset += 8;
    return value;
  }
  /** A count of items of at least `size` bytes each, checked against what is left. */
  count(size: number): number {
    const n = this.uint32();
    this.need(n * size);
    return n;
  }
}

function geometry(reader: Reader, depth: number): Geometry {
  if (depth > MAX_DEPTH) throw new Error('The geometry is nested too deeply.');
  reader.little = reader.byte() === 1;
  const code = reader.uint32();
  // Extended flags in the high bits, ISO thousands for Z (1000), M (2000) and ZM (3000).
  const extendedZ = (code & 0x80000000) !== 0;
  const extendedM = (code & 0x40000000) !== 0;
  const base = code & 0x0fffffff;
  const type = base % 1000;
  const iso = Math.floor(base / 1000);
  const hasZ = extendedZ || iso === 1 || iso === 3;
  const hasM = extendedM || iso === 2 || iso === 3;
  if (code & 0x20000000) reader.uint32(); // an extended SRID, not needed here
  const dims = 2 + (hasZ ? 1 : 0) + (hasM ? 1 : 0);
  const position = (): Position => {
    const x = reader.double();
    const y = reader.double();
    if (dims === 2) return [x, y];
    const third = reader.double();
    if (dims === 4) reader.double();
    // The third value is Z when there is one; an M alone is read past.
    return hasZ ? [x, y, third] : [x, y];
  };
  const line = () => {
    const points: Position[] = new Array(reader.count(dims * 8));
    for (let i = 0; i < points.length; i++) points[i] = position();
    return points;
  };
  const rings = () => Array.from({ length: reader.count(4) }, line);
  const parts = <T extends Geometry>(kind: T['type']) =>
    Array.from({ length: reader.count(5) }, () => {
      const part = geometry(reader, depth + 1);
      if (part.type !== kind) throw new Error(`A ${part.type} was found inside a multi-part ${kind}.`);
      return part as T;
    });
  switch (type) {
    case 1: {
      const point = position();
      // An empty point is written as NaN coordinates.
      return { type: 'Point', coordinates: point.some(Number.isNaN) ? [] : point };
    }
    case 2:
      return { type: 'LineString', coordinates: line() };
    case 3:
      return { type: 'Polygon', coordinates: rings() };
    case 4:
      return { type: 'MultiPoint', coordinates: parts<GeoJSON.Point>('Point').map((p) => p.coordinates) };
    case 5:
      return { type: 'MultiLineString', coordinates: parts<GeoJSON.LineString>('LineString').map((p) => p.coordinates) };
    case 6:
      return { type: 'MultiPolygon', coordinates: parts<GeoJSON.Polygon>('Polygon').map((p) => p.coordinates) };
    case 7:
      return {
        type: 'GeometryCollection',
        geometries: Array.from({ length: reader.count(5) }, () => geometry(reader, depth + 1)),
      };
    default:
      if (CURVE_TYPES.includes(type)) throw new Error(CURVES_REFUSED);
      throw new Error(`Unsupported geometry type ${code} in the geometry data.`);
  }
}

/** The geometry written at `offset` in `bytes`. */
export function readWkb(bytes: Uint8Array, offset = 0): Geometry {
  return geometry(new Reader(bytes, offset), 0);
}
