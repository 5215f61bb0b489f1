import { describe, expect, it } from 'vitest';
import type { MbtilesMetadata } from '../native/mbtiles';
import { mbtilesLayer, sourceLayersOf } from './mbtilesLayer';

const metadata: MbtilesMetadata = {
  name: 'Places',
  format: 'pbf',
  tileType: 'vector',
  sourceLayers: ['places'],
  minZoom: 0,
  maxZoom: 2,
  bounds: [-9.14, -33.92, 30, 38.72],
  center: [10.43, 2.4, 0],
  scheme: 'tms',
};

describe('the MBTiles tab', () => {
  it('splits the source-layer field at commas', () => {
    expect(sourceLayersOf(' roads, ,water ,')).toEqual(['roads', 'water']);
  });

  it('makes an mbtiles layer whose tiles come through the tile protocol', () => {
    const { name, display } = mbtilesLayer({ path: '/d/p.mbtiles', fileName: 'p.mbtiles', metadata }, ' ', 'places');
    expect(name).toBe('MBTiles layer');
    expect(display.source).toEqual({
      type: 'vector',
      tiles: ['quillmor-mbtiles://tile/{z}/{x}/{y}?path=%2Fd%2Fp.mbtiles'],
      tileSize: 256,
      minzoom: 0,
      maxzoom: 2,
      bounds: [-9.14, -33.92, 30, 38.72],
      sourceLayers: ['places'],
    });
    expect(display.metadata).toMatchObject({ sourceKind: 'mbtiles-file', scheme: 'tms', format: 'pbf' });
  });

  it('needs a file, and source layers for vector tiles only', () => {
    expect(() => mbtilesLayer(null, 'x', '')).toThrow('Choose an MBTiles file.');
    const picked = { path: '/d/p.mbtiles', fileName: 'p.mbtiles', metadata };
    expect(() => mbtilesLayer(picked, 'x', ' , ')).toThrow('Enter at least one vector source layer.');
    const raster = { ...picked, metadata: { ...metadata, tileType: 'raster' as const, format: 'png' } };
    expect(mbtilesLayer(raster, 'Imagery', '').display.source.type).toBe('raster');
  });
});
