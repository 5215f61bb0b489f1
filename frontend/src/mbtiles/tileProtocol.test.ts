import { describe, expect, it } from 'vitest';
import { installFakeShell } from '../testing/fakeShell';
import { mbtilesTileUrl } from './tileAddress';
import { loadMbtilesTile } from './tileProtocol';

const address = (path: string) => mbtilesTileUrl(path).replace('{z}', '4').replace('{x}', '7').replace('{y}', '9');

describe('the MBTiles tile handler', () => {
  it('asks the shell for a tile by path and gives its byte values as the body', async () => {
    const shell = installFakeShell({ read_mbtiles_tile: () => [1, 2, 255] });
    expect(await loadMbtilesTile(address('/maps/a.mbtiles'))).toEqual(new Uint8Array([1, 2, 255]));
    expect(shell.internals.invoke).toHaveBeenCalledWith(
      'read_mbtiles_tile',
      { path: '/maps/a.mbtiles', z: 4, x: 7, y: 9 },
      undefined,
    );
  });

  it('gives an empty body for a tile the set does not have', async () => {
    installFakeShell({ read_mbtiles_tile: () => [] });
    expect((await loadMbtilesTile(address('/maps/a.mbtiles'))).byteLength).toBe(0);
  });

  it('fails outside the shell, and for a page key no file is open under', async () => {
    const message = 'This MBTiles file is no longer loaded. Add it again to view its tiles.';
    await expect(loadMbtilesTile(address('/maps/a.mbtiles'))).rejects.toThrow(message);
    await expect(loadMbtilesTile(address('browser-mbtiles-0123456789ab-9/a.mbtiles'))).rejects.toThrow(message);
  });
});
