// The map's "quillmor-mbtiles" tile protocol, registered once per page: a tile
// of a file opened in the page comes from the in-page SQLite, any other from
// the shell's read_mbtiles_tile.

import type { AddProtocolAction } from 'maplibre-gl';
import { isNativeShell } from '../native/bridge';
import { readMbtilesTileByPath } from '../native/mbtiles';
import { isBrowserMbtilesKey, readBrowserMbtilesTile } from './browserMbtiles';
import { MBTILES_SCHEME, parseMbtilesTileUrl } from './tileAddress';

export async function loadMbtilesTile(address: string): Promise<Uint8Array> {
  const { path, z, x, y } = parseMbtilesTileUrl(address);
  if (isBrowserMbtilesKey(path)) return readBrowserMbtilesTile(path, z, x, y);
  if (!isNativeShell()) throw new Error('This MBTiles file is no longer loaded. Add it again to view its tiles.');
  return readMbtilesTileByPath(path, z, x, y);
}

const loadTile: AddProtocolAction = async (params) => {
  const bytes = await loadMbtilesTile(params.url);
  return { data: bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer };
};

let registered = false;

export function registerMbtilesProtocol(maplibre: { addProtocol(scheme: string, action: AddProtocolAction): void }): void {
  if (registered) return;
  maplibre.addProtocol(MBTILES_SCHEME, loadTile);
  registered = true;
}
