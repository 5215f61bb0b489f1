// DXF drawings read in the page (dxf-parser): points, lines and polylines in
// model space, with their layer and entity type. DXF names no coordinate
// system, so the coordinates must already be longitude and latitude.
import type { Feature, FeatureCollection, Geometry, Position } from 'geojson';
import DxfParser from 'dxf-parser';

interface Vertex {
  x: number;
  y: number;
  z?: number;
}
interface Entity {
  type: string;
  layer?: string;
  handle?: number | string;
  inPaperSpace?: boolean;
  position?: Vertex;
  vertices?: Vertex[];
  shape?: boolean;
}

const position = (v: Vertex): Position => (v.z ? [v.x, v.y, v.z] : [v.x, v.y]);

function geometryOf(entity: Entity): Geometry | null {
  switch (entity.type) {
    case 'POINT':
      return entity.position ? { type: 'Point', coordinates: position(entity.position) } : null;
    case 'LINE':
    case 'LWPOLYLINE':
    case 'POLYLINE': {
      const line = (entity.vertices ?? []).map(position);
      // A closed polyline repeats its first vertex, as GDAL reads it.
      if (entity.shape && line.length > 1) line.push(line[0]);
      return line.length > 1 ? { type: 'LineString', coordinates: line } : null;
    }
    default:
      return null;
  }
}

function outOfRange(shape: Geometry): boolean {
  const coordinates: Position[] =
    shape.type === 'Point' ? [shape.coordinates] : shape.type === 'LineString' ? shape.coordinates : [];
  return coordinates.some(([x, y]) => Math.abs(x) > 180 || Math.abs(y) > 90);
}

export function readDxf(text: string): FeatureCollection {
  const drawing = new DxfParser().parseSync(text);
  if (!drawing) throw new Error('The file is not a readable DXF drawing.');
  const features: Feature[] = [];
  for (const entity of drawing.entities as unknown as Entity[]) {
    if (entity.inPaperSpace) continue;
    const shape = geometryOf(entity);
    if (!shape) continue;
    if (outOfRange(shape)) {
      throw new Error('The drawing\'s coordinates are not longitude and latitude; DXF names no coordinate system the page could convert from.');
    }
    features.push({
      type: 'Feature',
      properties: { Layer: entity.layer ?? '0', EntityType: entity.type, ...(entity.handle !== undefined ? { EntityHandle: String(entity.handle) } : {}) },
      geometry: shape,
    });
  }
  return { type: 'FeatureCollection', features };
}
