// The map's "quillmor-pgtiles" tile protocol: each tile is rendered by the
// database through the shell's postgis_tiles_tile, at most four at a time per
// connection label, and handed to the map engine as it comes.

import type { AddProtocolAction } from 'maplibre-gl';
import { invoke, isNativeShell } from '../native/bridge';
import { bytesOf } from '../native/localFiles';
import { connectionForLabel, limiterFor } from './connections';
import { PGTILES_SCHEME, parsePostgisTileUrl } from './tileAddress';

export async function loadPostgisTile(address: string, signal?: AbortSignal): Promise<Uint8Array> {
  const request = parsePostgisTileUrl(address);
  const connection = connectionForLabel(request.label);
  const source = {
    connection,
    defaultSrid: request.defaultSrid,
    schema: request.schema,
    table: request.table,
    geometryColumn: request.geometryColumn,
  };
  const { z, x, y } = request;
  const answer = await limiterFor(request.label).run(() => invoke('postgis_tiles_tile', { source, z, x, y }), signal);
  return bytesOf(answer);
}

const loadTile: AddProtocolAction = async (params, abort) => {
  // The engine keeps the buffer it is given, so it gets its own copy.
  const bytes = (await loadPostgisTile(params.url, abort.signal)).slice();
  return { data: bytes.buffer as ArrayBuffer };
};

let registered = false;

/** Installs the handler at most once per page; only in the shell. */
export function registerPostgisProtocol(maplibre: { addProtocol(scheme: string, action: AddProtocolAction): void }): void {
  if (registered || !isNativeShell()) return;
  maplibre.addProtocol(PGTILES_SCHEME, loadTile);
  registered = true;
}
