import { describe, expect, it } from 'vitest';
import { parentWithin, shownEntries, sortEntries, type FolderEntry } from './listing';

const file = (name: string, extra: Partial<FolderEntry> = {}): FolderEntry => ({ name, isFile: true, ...extra });
const folder = (name: string): FolderEntry => ({ name, isDirectory: true });

describe('sortEntries', () => {
  it.each([
    ['folders before files', [file('a.geojson'), folder('z'), folder('b')], ['b', 'z', 'a.geojson']],
    ['names case-blind', [file('b.csv'), file('A.csv'), file('a2.csv')], ['A.csv', 'a2.csv', 'b.csv']],
    ['numbers by value', [file('route10.gpx'), file('route9.gpx'), file('route100.gpx')], ['route9.gpx', 'route10.gpx', 'route100.gpx']],
    ['same name but case: a fixed order', [file('x.kml'), file('X.kml')], ['X.kml', 'x.kml']],
  ])('%s', (_case, entries, names) => {
    expect(sortEntries(entries).map((e) => e.name)).toEqual(names);
    // The order does not depend on the order the folder gave.
    expect(sortEntries([...entries].reverse()).map((e) => e.name)).toEqual(names);
  });
});

describe('parentWithin', () => {
  it.each([
    ['/data', '/data', null],
    ['/data', '/data/roads', '/data'],
    ['/data', '/data/roads/2024', '/data/roads'],
    ['/data/', '/data/roads', '/data'],
    ['/data/', '/data', null],
    ['/', '/etc', '/'],
    ['/', '/', null],
    // Never above the picked folder, nor out of it through a look-alike prefix or a "..".
    ['/data', '/database/x', null],
    ['/data', '/', null],
    ['/data', '/data/../etc', null],
    ['/data', '/data/roads/..', null],
  ])('from %s at %s goes up to %s', (root, current, parent) => {
    expect(parentWithin(root, current)).toBe(parent);
  });
});

describe('shownEntries', () => {
  it('gives each row its path and what can be done with it', () => {
    const { rows } = shownEntries('/data', [
      folder('roads'),
      file('parks.geojson'),
      file('parks.dbf'),
      file('dem.TIF'),
      file('tiles.mbtiles'),
      file('work.quillmor'),
      file('notes.txt'),
      file('escape.geojson', { isSymlink: true }),
      { name: 'outside', isDirectory: true, isSymlink: true },
      { name: 'fifo' },
    ]);
    expect(rows.map((r) => [r.name, r.path, r.action])).toEqual([
      ['outside', '/data/outside', 'none'],
      ['roads', '/data/roads', 'open'],
      ['dem.TIF', '/data/dem.TIF', 'add'],
      ['escape.geojson', '/data/escape.geojson', 'none'],
      ['fifo', '/data/fifo', 'none'],
      ['notes.txt', '/data/notes.txt', 'none'],
      ['parks.dbf', '/data/parks.dbf', 'none'],
      ['parks.geojson', '/data/parks.geojson', 'add'],
      ['tiles.mbtiles', '/data/tiles.mbtiles', 'add'],
      ['work.quillmor', '/data/work.quillmor', 'add'],
    ]);
  });

  it('keeps odd names as they are and drops names that are not one path component', () => {
    const odd = 'a "b" #1 ?x=%20 ü\u{1F30D}.geojson';
    const { rows, total } = shownEntries('/', [file(odd), file('..'), file('.'), file('a/b.geojson'), file('')]);
    expect(rows.map((r) => r.path)).toEqual([`/${odd}`]);
    expect(total).toBe(1);
  });

  it('shows at most the cap, counts what it holds and filters by name', () => {
    const entries = Array.from({ length: 5000 }, (_, i) => file(`point-${i}.geojson`));
    const all = shownEntries('/big', entries, '', 500);
    expect(all.rows).toHaveLength(500);
    expect(all.rows[0].name).toBe('point-0.geojson');
    expect([all.matching, all.total]).toEqual([5000, 5000]);

    const some = shownEntries('/big', entries, ' POINT-499', 500);
    expect(some.rows.map((r) => r.name)).toEqual(['point-499.geojson', 'point-4990.geojson', 'point-4991.geojson',
      'point-4992.geojson', 'point-4993.geojson', 'point-4994.geojson', 'point-4995.geojson', 'point-4996.geojson',
      'point-4997.geojson', 'point-4998.geojson', 'point-4999.geojson']);
    expect([some.matching, some.total]).toEqual([11, 5000]);
  });
});
