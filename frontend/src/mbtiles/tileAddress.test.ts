import { describe, expect, it } from 'vitest';
import { mbtilesTileUrl, parseMbtilesTileUrl } from './tileAddress';

describe('MBTiles tile addresses', () => {
  it('carries the path percent-encoded and reads it back with the coordinates', () => {
    const template = mbtilesTileUrl('/data/my tiles/world #1.mbtiles');
    expect(template).toBe('quillmor-mbtiles://tile/{z}/{x}/{y}?path=%2Fdata%2Fmy%20tiles%2Fworld%20%231.mbtiles');
    const address = template.replace('{z}', '3').replace('{x}', '5').replace('{y}', '2');
    expect(parseMbtilesTileUrl(address)).toEqual({ path: '/data/my tiles/world #1.mbtiles', z: 3, x: 5, y: 2 });
  });

  it.each([
    ['quillmor-mbtiles://tile/1/2/3', 'Invalid MBTiles tile path.'],
    ['quillmor-mbtiles://tile/1/2/3/4?path=a', 'Invalid MBTiles tile URL.'],
    ['quillmor-mbtiles://tile/1//3?path=a', 'Invalid MBTiles tile URL.'],
    ['not a url', 'Invalid MBTiles tile URL.'],
    ['quillmor-mbtiles://tile/-1/2/3?path=a', 'Invalid MBTiles z coordinate.'],
    ['quillmor-mbtiles://tile/1/x/3?path=a', 'Invalid MBTiles x coordinate.'],
    ['quillmor-mbtiles://tile/1/2/3.5?path=a', 'Invalid MBTiles y coordinate.'],
  ])('refuses %s', (address, message) => {
    expect(() => parseMbtilesTileUrl(address)).toThrow(message);
  });
});
