// The map layer of one PostGIS table served as vector tiles.

import type { LonLatBounds, VectorTilesDisplay } from '../layers/model';
import { POSTGIS_TILES_KIND } from './connections';
import type { SpatialTable } from './spatialTables';
import { postgisTileUrl } from './tileAddress';

/** What postgis_tiles_source_info answers. */
export interface PostgisSourceInfo {
  layer: string;
  bounds: LonLatBounds | null;
  fields: Record<string, string>;
}

export function postgisTilesLayer(
  info: PostgisSourceInfo,
  table: SpatialTable,
  label: string,
  defaultSrid: string | null,
  typedName: string,
): { name: string; display: VectorTilesDisplay } {
  const sourceLayers = [info.layer];
  const tiles = [
    postgisTileUrl({
      label,
      schema: table.schema,
      table: table.table,
      geometryColumn: table.geometryColumn,
      defaultSrid,
    }),
  ];
  return {
    name: typedName.trim() || table.table,
    display: {
      kind: 'vector-tiles',
      source: {
        type: 'vector',
        tiles,
        sourceLayer: info.layer,
        sourceLayers,
        ...(info.bounds ? { bounds: info.bounds } : {}),
        minzoom: 0,
        maxzoom: 22,
      },
      metadata: {
        bounds: info.bounds,
        minzoom: 0,
        maxzoom: 22,
        sourceKind: POSTGIS_TILES_KIND,
        sourceLayers,
        fields: info.fields,
        postgisSchema: table.schema,
        postgisTable: table.table,
        postgisGeometryColumn: table.geometryColumn,
        postgisSrid: table.srid,
        postgisConnectionLabel: label,
      },
    },
  };
}
