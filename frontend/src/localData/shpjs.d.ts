// The part of shpjs the vector readers use: a zip archive, or a shapefile's
// parts by extension, read into GeoJSON.
declare module 'shpjs' {
  import type { FeatureCollection } from 'geojson';
  type Parts = { shp: ArrayBuffer; dbf?: ArrayBuffer; prj?: string; cpg?: string };
  export default function shp(input: ArrayBuffer | Parts): Promise<FeatureCollection | FeatureCollection[]>;
}
