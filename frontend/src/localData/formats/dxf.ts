// DXF drawings read in the page: points, lines and polylines in model space
// (dxf-parser), closed polylines and hatches as polygons, with their layer
// and entity type. dxf-parser does not read hatches, so their boundaries are
// read here from the ENTITIES section's group codes. Arcs (polyline bulges,
// hatch arc and ellipse edges) become short straight segments. DXF names no
// coordinate system, so the coordinates must already be longitude and
// latitude.
import type { Feature, FeatureCollection, Geometry, Position } from 'geojson';
import DxfParser from 'dxf-parser';

interface Vertex {
  x: number;
  y: number;
  z?: number;
  bulge?: number;
}
interface Entity {
  type: string;
  layer?: string;
  handle?: number | string;
  inPaperSpace?: boolean;
  position?: Vertex;
  vertices?: Vertex[];
  shape?: boolean;
  is3dPolyline?: boolean;
  isPolyfaceMesh?: boolean;
  isPolygonMesh?: boolean;
}

const position = (v: Vertex): Position => (v.z ? [v.x, v.y, v.z] : [v.x, v.y]);

/** An arc's largest step: finer arcs cost vertices and show no difference on a map. */
const ARC_STEP = (4 * Math.PI) / 180;

/** Points on a circle or ellipse from angle `from` to `to` (radians, either direction), both ends included. */
function arcPoints(at: (angle: number) => Position, from: number, to: number): Position[] {
  const steps = Math.max(1, Math.ceil(Math.abs(to - from) / ARC_STEP));
  return Array.from({ length: steps + 1 }, (_, k) => at(from + ((to - from) * k) / steps));
}

/** The points strictly between two polyline vertices joined by an arc of the given bulge. */
function bulgePoints(a: Position, b: Position, bulge: number): Position[] {
  const chord = Math.hypot(b[0] - a[0], b[1] - a[1]);
  if (!bulge || !chord) return [];
  const offset = ((1 - bulge * bulge) / (4 * bulge)) * chord;
  const center = [
    (a[0] + b[0]) / 2 - ((b[1] - a[1]) / chord) * offset,
    (a[1] + b[1]) / 2 + ((b[0] - a[0]) / chord) * offset,
  ];
  const radius = Math.hypot(a[0] - center[0], a[1] - center[1]);
  const start = Math.atan2(a[1] - center[1], a[0] - center[0]);
  const points = arcPoints((t) => [center[0] + radius * Math.cos(t), center[1] + radius * Math.sin(t)], start, start + 4 * Math.atan(bulge));
  return points.slice(1, -1);
}

/** A polyline's vertices with its bulged segments drawn as arcs. */
function polylinePoints(vertices: { point: Position; bulge?: number }[], closed: boolean): Position[] {
  const out: Position[] = [];
  vertices.forEach(({ point, bulge }, i) => {
    out.push(point);
    const next = vertices[i + 1] ?? (closed ? vertices[0] : undefined);
    if (next && bulge) out.push(...bulgePoints(point, next.point, bulge));
  });
  if (closed && out.length > 1) out.push(out[0]);
  return out;
}

function geometryOf(entity: Entity): Geometry | null {
  switch (entity.type) {
    case 'POINT':
      return entity.position ? { type: 'Point', coordinates: position(entity.position) } : null;
    case 'LINE':
    case 'LWPOLYLINE':
    case 'POLYLINE': {
      const closed = !!entity.shape;
      const line = polylinePoints((entity.vertices ?? []).map((v) => ({ point: position(v), bulge: v.bulge })), closed);
      const mesh = entity.isPolyfaceMesh || entity.isPolygonMesh || entity.is3dPolyline;
      // A closed flat polyline is an area; a closed ring needs four positions.
      if (closed && !mesh && entity.type !== 'LINE' && line.length >= 4) return { type: 'Polygon', coordinates: [line] };
      return line.length > 1 ? { type: 'LineString', coordinates: line } : null;
    }
    default:
      return null;
  }
}

// ---- hatches --------------------------------------------------------------

interface Pair {
  code: number;
  value: string;
}

/** The drawing's group-code pairs. */
function pairsOf(text: string): Pair[] {
  const lines = text.split(/\r?\n/);
  const pairs: Pair[] = [];
  for (let i = 0; i + 1 < lines.length; i += 2) pairs.push({ code: Number.parseInt(lines[i], 10), value: lines[i + 1].trim() });
  return pairs;
}

/** Each HATCH entity of the ENTITIES section, as its pairs after the "0 HATCH" pair. */
function hatchEntities(pairs: Pair[]): Pair[][] {
  const hatches: Pair[][] = [];
  let section = '';
  let current: Pair[] | null = null;
  for (let i = 0; i < pairs.length; i++) {
    const { code, value } = pairs[i];
    if (code === 0) {
      current = null;
      if (value === 'SECTION') section = pairs[i + 1]?.code === 2 ? pairs[i + 1].value : '';
      else if (value === 'ENDSEC') section = '';
      else if (value === 'HATCH' && section === 'ENTITIES') hatches.push((current = []));
    } else {
      current?.push(pairs[i]);
    }
  }
  return hatches;
}

class PairReader {
  private at = 0;
  constructor(private readonly pairs: Pair[]) {}

  /** The value of the next pair if it has this code. */
  optional(code: number): string | undefined {
    if (this.pairs[this.at]?.code !== code) return undefined;
    return this.pairs[this.at++].value;
  }

  number(code: number): number {
    const value = Number(this.optional(code));
    if (!Number.isFinite(value)) throw new Error(`The hatch has no group ${code} where one belongs.`);
    return value;
  }

  count(code: number): number {
    const value = this.number(code);
    // Each counted item takes at least one pair: a larger count is a broken file.
    if (value < 0 || value > this.pairs.length) throw new Error('The hatch announces more items than it holds.');
    return value;
  }

  point(x = 10, y = 20): Position {
    return [this.number(x), this.number(y)];
  }

  skipTo(codes: number[]): void {
    while (this.at < this.pairs.length && !codes.includes(this.pairs[this.at].code)) this.at++;
  }
}

const DEGREES = Math.PI / 180;

/** One edge of a boundary path, as points. */
function edgePoints(reader: PairReader): Position[] {
  switch (reader.number(72)) {
    case 1:
      return [reader.point(), reader.point(11, 21)];
    case 2: {
      const [cx, cy] = reader.point();
      const radius = reader.number(40);
      let [from, to] = [reader.number(50) * DEGREES, reader.number(51) * DEGREES];
      const counterClockwise = (reader.optional(73) ?? '1') !== '0';
      // A clockwise edge stores its angles mirrored.
      if (!counterClockwise) [from, to] = [-from, -to];
      if (counterClockwise ? to <= from : to >= from) to += counterClockwise ? 2 * Math.PI : -2 * Math.PI;
      return arcPoints((t) => [cx + radius * Math.cos(t), cy + radius * Math.sin(t)], from, to);
    }
    case 3: {
      const [cx, cy] = reader.point();
      const [mx, my] = reader.point(11, 21);
      const ratio = reader.number(40);
      let [from, to] = [reader.number(50) * DEGREES, reader.number(51) * DEGREES];
      const counterClockwise = (reader.optional(73) ?? '1') !== '0';
      if (!counterClockwise) [from, to] = [-from, -to];
      if (counterClockwise ? to <= from : to >= from) to += counterClockwise ? 2 * Math.PI : -2 * Math.PI;
      return arcPoints(
        (t) => [cx + mx * Math.cos(t) - my * ratio * Math.sin(t), cy + my * Math.cos(t) + mx * ratio * Math.sin(t)],
        from,
        to,
      );
    }
    case 4: {
      // A spline edge is drawn through its control points.
      reader.number(94);
      reader.optional(73);
      reader.optional(74);
      const knots = reader.count(95);
      const controls = reader.count(96);
      for (let k = 0; k < knots; k++) reader.number(40);
      const points: Position[] = [];
      for (let k = 0; k < controls; k++) {
        points.push(reader.point());
        reader.optional(42);
      }
      const fits = Number(reader.optional(97) ?? 0);
      for (let k = 0; k < fits; k++) reader.point(11, 21);
      if (fits) {
        reader.optional(12);
        reader.optional(22);
        reader.optional(13);
        reader.optional(23);
      }
      return points;
    }
    default:
      throw new Error('The hatch has an edge of an unknown type.');
  }
}

/** One boundary path: a polyline, or a chain of edges. */
function boundaryRing(reader: PairReader): Position[] {
  const flags = reader.number(92);
  const ring: Position[] = [];
  if (flags & 2) {
    const bulged = reader.optional(72) === '1';
    reader.optional(73);
    const vertices: { point: Position; bulge?: number }[] = [];
    for (let count = reader.count(93), k = 0; k < count; k++) {
      const point = reader.point();
      vertices.push({ point, bulge: bulged ? Number(reader.optional(42) ?? 0) : 0 });
    }
    ring.push(...polylinePoints(vertices, false));
  } else {
    for (let count = reader.count(93), k = 0; k < count; k++) {
      for (const point of edgePoints(reader)) {
        const last = ring[ring.length - 1];
        if (!last || last[0] !== point[0] || last[1] !== point[1]) ring.push(point);
      }
    }
  }
  // The boundary's source objects.
  for (let count = Number(reader.optional(97) ?? 0), k = 0; k < count; k++) reader.optional(330);
  if (ring.length && (ring[0][0] !== ring[ring.length - 1][0] || ring[0][1] !== ring[ring.length - 1][1])) ring.push(ring[0]);
  return ring;
}

function inside([x, y]: Position, ring: Position[]): boolean {
  let within = false;
  for (let i = 0, j = ring.length - 1; i < ring.length; j = i++) {
    const [xi, yi] = ring[i];
    const [xj, yj] = ring[j];
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) within = !within;
  }
  return within;
}

/** Rings to polygons: a ring inside an odd number of others is a hole of the smallest of them. */
function polygonsOf(rings: Position[][]): Geometry | null {
  const area = (ring: Position[]) =>
    Math.abs(ring.reduce((sum, [x, y], i) => sum + x * ring[(i + 1) % ring.length][1] - ring[(i + 1) % ring.length][0] * y, 0));
  const sorted = rings.filter((r) => r.length >= 4).sort((a, b) => area(b) - area(a));
  const polygons: Position[][][] = [];
  const outerOf = new Map<Position[], Position[][]>();
  sorted.forEach((ring, i) => {
    const containers = sorted.slice(0, i).filter((other) => inside(ring[0], other));
    const parent = containers[containers.length - 1];
    if (containers.length % 2 === 1 && parent && outerOf.has(parent)) {
      outerOf.get(parent)!.push(ring);
    } else {
      const polygon = [ring];
      polygons.push(polygon);
      outerOf.set(ring, polygon);
    }
  });
  if (!polygons.length) return null;
  return polygons.length === 1 ? { type: 'Polygon', coordinates: polygons[0] } : { type: 'MultiPolygon', coordinates: polygons };
}

interface Hatch {
  layer: string;
  handle?: string;
  shape: Geometry | null;
}

function readHatch(pairs: Pair[]): Hatch | null {
  const value = (code: number) => pairs.find((p) => p.code === code)?.value;
  if (value(67) === '1') return null;
  const reader = new PairReader(pairs);
  reader.skipTo([91]);
  const rings: Position[][] = [];
  for (let count = reader.count(91), k = 0; k < count; k++) rings.push(boundaryRing(reader));
  return { layer: value(8) ?? '0', handle: value(5), shape: polygonsOf(rings) };
}

// ---- the drawing ----------------------------------------------------------

function positionsOf(shape: Geometry): Position[] {
  switch (shape.type) {
    case 'Point':
      return [shape.coordinates];
    case 'LineString':
    case 'MultiPoint':
      return shape.coordinates;
    case 'Polygon':
    case 'MultiLineString':
      return shape.coordinates.flat();
    case 'MultiPolygon':
      return shape.coordinates.flat(2);
    default:
      return [];
  }
}

export function readDxf(text: string): FeatureCollection {
  const drawing = new DxfParser().parseSync(text);
  if (!drawing) throw new Error('The file is not a readable DXF drawing.');
  const found: { type: string; layer?: string; handle?: number | string; shape: Geometry | null }[] = [];
  for (const entity of drawing.entities as unknown as Entity[]) {
    if (!entity.inPaperSpace) found.push({ type: entity.type, layer: entity.layer, handle: entity.handle, shape: geometryOf(entity) });
  }
  for (const pairs of hatchEntities(pairsOf(text))) {
    let hatch: Hatch | null;
    try {
      hatch = readHatch(pairs);
    } catch {
      continue; // a hatch whose boundary cannot be followed is left out, as other unreadable entities are
    }
    if (hatch) found.push({ type: 'HATCH', ...hatch });
  }
  const features: Feature[] = [];
  for (const { type, layer, handle, shape } of found) {
    if (!shape) continue;
    if (positionsOf(shape).some(([x, y]) => Math.abs(x) > 180 || Math.abs(y) > 90)) {
      throw new Error('The drawing\'s coordinates are not longitude and latitude; DXF names no coordinate system the page could convert from.');
    }
    features.push({
      type: 'Feature',
      properties: { Layer: layer ?? '0', EntityType: type, ...(handle !== undefined ? { EntityHandle: String(handle) } : {}) },
      geometry: shape,
    });
  }
  return { type: 'FeatureCollection', features };
}
