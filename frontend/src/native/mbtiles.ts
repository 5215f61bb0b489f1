// The page's side of the native MBTiles commands: a tile set's description and
// single tiles, both read by path in the shell.

import { invoke, isNativeShell } from './bridge';
import { bytesOf } from './localFiles';

export interface MbtilesMetadata {
  name: string;
  format: string;
  tileType: 'vector' | 'raster';
  sourceLayers: string[];
  minZoom: number | null;
  maxZoom: number | null;
  bounds: [number, number, number, number] | null;
  center: [number, number, number] | null;
  scheme: string;
}

export function readMbtilesMetadataByPath(path: string): Promise<MbtilesMetadata> {
  if (!isNativeShell()) return Promise.reject(new Error('Reading an MBTiles file by path requires Quillmor Desktop.'));
  return invoke<MbtilesMetadata>('read_mbtiles_metadata', { path });
}

/** One tile's bytes; the native side applies the file's row scheme and inflates it. Empty when missing. */
export async function readMbtilesTileByPath(path: string, z: number, x: number, y: number): Promise<Uint8Array> {
  return bytesOf(await invoke('read_mbtiles_tile', { path, z, x, y }));
}
