// The part of shpjs the shapefile reader uses: a .shp's shapes, brought from
// the system its .prj text names to WGS 84.
declare module 'shpjs' {
  import type { Geometry } from 'geojson';
  export function parseShp(shp: DataView, prj?: string): (Geometry | null)[];
}
