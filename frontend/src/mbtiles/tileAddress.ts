// Tile addresses of MBTiles layers: "quillmor-mbtiles://tile/{z}/{x}/{y}?path="
// followed by the file's path (or the page key of a file opened in the page),
// percent-encoded.

export const MBTILES_SCHEME = 'quillmor-mbtiles';

/** Tile size of every MBTiles layer. */
export const MBTILES_TILE_SIZE = 256;

export function mbtilesTileUrl(path: string): string {
  return `${MBTILES_SCHEME}://tile/{z}/{x}/{y}?path=${encodeURIComponent(path)}`;
}

export interface MbtilesTileRequest {
  path: string;
  z: number;
  x: number;
  y: number;
}

function coordinate(text: string, name: 'z' | 'x' | 'y'): number {
  if (!/^\d+$/.test(text)) throw new Error(`Invalid MBTiles ${name} coordinate.`);
  return Number(text);
}

export function parseMbtilesTileUrl(address: string): MbtilesTileRequest {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    throw new Error('Invalid MBTiles tile URL.');
  }
  const segments = url.pathname.split('/').slice(1);
  if (segments.length !== 3 || segments.some((s) => s === '')) throw new Error('Invalid MBTiles tile URL.');
  const path = url.searchParams.get('path');
  if (!path) throw new Error('Invalid MBTiles tile path.');
  const [z, x, y] = segments;
  return { path, z: coordinate(z, 'z'), x: coordinate(x, 'x'), y: coordinate(y, 'y') };
}
