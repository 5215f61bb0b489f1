import { describe, expect, it } from 'vitest';
import { parsePostgisTileUrl, postgisTileUrl } from './tileAddress';

const source = { label: 'host=h password=****', schema: 'public', table: 'Roads & "Rails"', geometryColumn: 'geom' };

describe('PostGIS tile addresses', () => {
  it('carry the label and the source, and the default SRID only when given', () => {
    const template = postgisTileUrl({ ...source, defaultSrid: null });
    expect(template).toBe(
      'quillmor-pgtiles://tile/{z}/{x}/{y}?conn=host%3Dh+password%3D****&schema=public&table=Roads+%26+%22Rails%22&geom=geom',
    );
    const tile = template.replace('{z}/{x}/{y}', '3/2/1');
    expect(parsePostgisTileUrl(tile)).toEqual({ ...source, defaultSrid: null, z: 3, x: 2, y: 1 });
    const withSrid = postgisTileUrl({ ...source, defaultSrid: ' 2056 ' }).replace('{z}/{x}/{y}', '0/0/0');
    expect(withSrid.endsWith('&srid=2056')).toBe(true);
    expect(parsePostgisTileUrl(`${withSrid}#fragment`).defaultSrid).toBe('2056');
  });

  it.each([
    ['quillmor-xyz://tile/1/2/3?conn=a&schema=s&table=t&geom=g', 'Invalid PostGIS tile URL.'],
    ['quillmor-pgtiles://tile/1/2?conn=a&schema=s&table=t&geom=g', 'Invalid PostGIS tile URL.'],
    ['quillmor-pgtiles://tile/1//3?conn=a&schema=s&table=t&geom=g', 'Invalid PostGIS tile URL.'],
    ['quillmor-pgtiles://tile/1/2/3?conn=a&schema=s&table=t&geom=', 'Invalid PostGIS tile URL.'],
    ['quillmor-pgtiles://tile/1/2/3?conn=a&schema=s&table=t', 'Invalid PostGIS tile URL.'],
    ['quillmor-pgtiles://tile/-1/0/0?conn=a&schema=s&table=t&geom=g', 'Invalid PostGIS tile coordinate.'],
    ['quillmor-pgtiles://tile/1/2/x?conn=a&schema=s&table=t&geom=g', 'Invalid PostGIS tile coordinate.'],
    // The shell's out-of-range messages for numbers it cannot take.
    ['quillmor-pgtiles://tile/4294967296/0/0?conn=a&schema=s&table=t&geom=g', 'Tile zoom 4294967296 is out of range.'],
    ['quillmor-pgtiles://tile/3/4294967296/0?conn=a&schema=s&table=t&geom=g', 'Tile 3/4294967296/0 is out of range.'],
    ['quillmor-pgtiles://tile/3/0/0099999999999999999999?conn=a&schema=s&table=t&geom=g', 'Tile 3/0/99999999999999999999 is out of range.'],
  ])('refuses %s', (address, message) => {
    expect(() => parsePostgisTileUrl(address)).toThrow(message);
  });

  it('passes the largest unsigned 32-bit coordinate on', () => {
    expect(parsePostgisTileUrl('quillmor-pgtiles://tile/3/4294967295/0?conn=a&schema=s&table=t&geom=g').x).toBe(4294967295);
  });
});
