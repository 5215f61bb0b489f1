import type { Polygon, Position } from 'geojson';
import { describe, expect, it } from 'vitest';
import { readDxf } from './dxf';

// A drawing of the given entities, each a list of group codes and values.
const drawing = (...entities: (string | number)[][]) =>
  [[0, 'SECTION', 2, 'ENTITIES'], ...entities, [0, 'ENDSEC', 0, 'EOF']].flat().join('\n') + '\n';

const hatch = (handle: string, paths: (string | number)[][], extra: (string | number)[] = []) => [
  0, 'HATCH', 5, handle, 100, 'AcDbEntity', ...extra, 8, 'Parcels', 100, 'AcDbHatch', 10, 0, 20, 0, 30, 0,
  2, 'SOLID', 70, 1, 71, 0, 91, paths.length, ...paths.flat(), 75, 0, 76, 1, 98, 0,
];
// A polyline boundary path without bulges.
const polylinePath = (...points: number[][]) => [92, 2, 72, 0, 73, 1, 93, points.length, ...points.flatMap(([x, y]) => [10, x, 20, y]), 97, 0];

const square = (x: number, y: number, size: number) => [[x, y], [x + size, y], [x + size, y + size], [x, y + size]];
const closedRing = (points: number[][]) => [...points, points[0]];

describe('readDxf', () => {
  it('reads a hatch with a hole, and hatches of separate areas as a multi-polygon', () => {
    const read = readDxf(drawing(
      hatch('A1', [polylinePath(...square(1, 1, 1)), polylinePath(...square(0, 0, 4))]),
      hatch('A2', [polylinePath(...square(0, 0, 1)), polylinePath(...square(2, 0, 1))]),
    ));
    expect(read.features).toEqual([
      {
        type: 'Feature',
        properties: { Layer: 'Parcels', EntityType: 'HATCH', EntityHandle: 'A1' },
        geometry: { type: 'Polygon', coordinates: [closedRing(square(0, 0, 4)), closedRing(square(1, 1, 1))] },
      },
      {
        type: 'Feature',
        properties: { Layer: 'Parcels', EntityType: 'HATCH', EntityHandle: 'A2' },
        geometry: { type: 'MultiPolygon', coordinates: [[closedRing(square(0, 0, 1))], [closedRing(square(2, 0, 1))]] },
      },
    ]);
  });

  it('follows a boundary of line and arc edges', () => {
    // A half disc: the diameter from (1, 0) to (-1, 0) along the bottom, closed by a counter-clockwise arc over the top.
    const edges = [92, 1, 93, 2, 72, 1, 10, -1, 20, 0, 11, 1, 21, 0, 72, 2, 10, 0, 20, 0, 40, 1, 50, 0, 51, 180, 73, 1, 97, 0];
    const [feature] = readDxf(drawing(hatch('B1', [edges]))).features;
    const [ring] = (feature.geometry as Polygon).coordinates;
    expect(ring[0]).toEqual([-1, 0]);
    expect(ring[1]).toEqual([1, 0]);
    expect(ring[ring.length - 1]).toEqual(ring[0]);
    expect(ring.length).toBeGreaterThan(10);
    for (const [x, y] of ring.slice(1, -1)) {
      expect(Math.hypot(x, y)).toBeCloseTo(1, 9);
      expect(y).toBeGreaterThanOrEqual(-1e-12);
    }
  });

  it('reads a closed polyline as a polygon, drawing its bulges as arcs, and an open one as a line', () => {
    const lwpolyline = (handle: string, flags: number, vertices: (string | number)[]) => [
      0, 'LWPOLYLINE', 5, handle, 100, 'AcDbEntity', 8, 'Walls', 100, 'AcDbPolyline', 90, vertices.filter((v) => v === 10).length,
      70, flags, ...vertices,
    ];
    // From (0, 0) to (2, 0) with a bulge of 1 (a half circle below the chord, drawn counter-clockwise), then up and back.
    const read = readDxf(drawing(
      lwpolyline('C1', 1, [10, 0, 20, 0, 42, 1, 10, 2, 20, 0, 10, 2, 20, 2, 10, 0, 20, 2]),
      lwpolyline('C2', 0, [10, 0, 20, 0, 10, 1, 20, 1]),
    ));
    const [closed, open] = read.features;
    expect(closed.properties).toEqual({ Layer: 'Walls', EntityType: 'LWPOLYLINE', EntityHandle: 'C1' });
    expect(closed.geometry.type).toBe('Polygon');
    const ring: Position[] = (closed.geometry as Polygon).coordinates[0];
    expect(ring[0]).toEqual([0, 0]);
    expect(ring[ring.length - 1]).toEqual([0, 0]);
    const arc = ring.slice(1, ring.indexOf(ring.find(([x, y]) => x === 2 && y === 0)!));
    expect(arc.length).toBeGreaterThan(10);
    for (const [x, y] of arc) {
      expect(Math.hypot(x - 1, y)).toBeCloseTo(1, 9);
      expect(y).toBeLessThan(0);
    }
    expect(open.geometry).toEqual({ type: 'LineString', coordinates: [[0, 0], [1, 1]] });
  });

  it('leaves out hatches in paper space and hatches whose boundary breaks off', () => {
    const read = readDxf(drawing(
      hatch('D1', [polylinePath(...square(0, 0, 1))], [67, 1]),
      [0, 'HATCH', 5, 'D2', 8, '0', 91, 1, 92, 2, 72, 0, 73, 1, 93, 1000000, 10, 0, 20, 0],
      hatch('D3', [polylinePath(...square(0, 0, 1))]),
    ));
    expect(read.features.map((f) => f.properties?.EntityHandle)).toEqual(['D3']);
  });
});
