// The map layer of an MBTiles tile set the person picked.
import type { MbtilesDisplay } from '../layers/model';
import type { MbtilesMetadata } from '../native/mbtiles';
import { MBTILES_TILE_SIZE, mbtilesTileUrl } from './tileAddress';

export interface Picked {
  /** The path in the shell, or the page key of a file opened in the page. */
  path: string;
  fileName: string;
  metadata: MbtilesMetadata;
}

/** The source layers typed in the field: split at commas, trimmed, empty parts dropped. */
export function sourceLayersOf(text: string): string[] {
  return text
    .split(',')
    .map((part) => part.trim())
    .filter(Boolean);
}

/** The layer for a picked tile set, or the reason it cannot be added. */
export function mbtilesLayer(picked: Picked | null, layerName: string, layersText: string) {
  if (!picked) throw new Error('Choose an MBTiles file.');
  const { metadata } = picked;
  const sourceLayers = sourceLayersOf(layersText);
  if (metadata.tileType === 'vector' && !sourceLayers.length) throw new Error('Enter at least one vector source layer.');
  const display: MbtilesDisplay = {
    kind: 'mbtiles',
    source: {
      type: metadata.tileType,
      tiles: [mbtilesTileUrl(picked.path)],
      tileSize: MBTILES_TILE_SIZE,
      minzoom: metadata.minZoom,
      maxzoom: metadata.maxZoom,
      bounds: metadata.bounds,
      sourceLayers,
    },
    metadata: {
      bounds: metadata.bounds,
      center: metadata.center,
      format: metadata.format,
      maxzoom: metadata.maxZoom,
      minzoom: metadata.minZoom,
      scheme: metadata.scheme,
      sourceKind: 'mbtiles-file',
      sourceLayers,
      tileType: metadata.tileType,
    },
  };
  return { name: layerName.trim() || 'MBTiles layer', display };
}
