import type { FeatureCollection, Geometry } from 'geojson';
import { describe, expect, it } from 'vitest';
import { createLayer } from '../layers/model';
import { readingChange, withFileAsItIsNow, type Companions } from './sourceCompanions';

const rows = (values: Record<string, unknown>[], geometry: Geometry | null = { type: 'Point', coordinates: [7.4, 46.9] }): FeatureCollection => ({
  type: 'FeatureCollection',
  features: values.map((properties) => ({ type: 'Feature', properties, geometry: geometry as Geometry })),
});

const SAVED = rows([{ name: 'Aare', depth: 4.5 }, { name: 'Bern', depth: null }]);
const READ_WITH: Companions = { shx: '01', dbf: '02', prj: '03', cpg: '04' };
const without = (extension: string) => Object.fromEntries(Object.entries(READ_WITH).filter(([key]) => key !== extension));

describe('readingChange', () => {
  it.each<[string, FeatureCollection, Companions | null, string | null]>([
    ['the same reading, values edited', rows([{ name: 'Aar', depth: 5 }, { name: 'Bern', depth: 2 }]), READ_WITH, null],
    ['a companion that cannot be listed judges by the features', SAVED, null, null],
    ['.prj removed', SAVED, without('prj'), "The file rivers.prj, read with this layer's file, is gone"],
    ['.cpg changed', SAVED, { ...READ_WITH, cpg: '99' }, "The file rivers.cpg, read with this layer's file, has changed"],
    ['a companion added', SAVED, { ...READ_WITH, csvt: '05' }, "The file rivers.csvt now lies beside this layer's file"],
    ['.dbf removed: attributes dropped', rows([{}, {}]), without('dbf'), "The file rivers.dbf, read with this layer's file, is gone"],
    ['attributes dropped', rows([{}, {}]), READ_WITH, 'Its file no longer gives the attribute “name”'],
    ['numbers read as text', rows([{ name: 'Aare', depth: '4.5' }, { name: 'Bern', depth: '' }]), READ_WITH,
      'Its file now reads the attribute “depth” as text where the project saved a number'],
    ['another number of features', rows([{ name: 'Aare', depth: 4.5 }]), READ_WITH, 'Its file now holds 1 features where the project saved 2'],
    ['other geometries', rows([{ name: 'Aare', depth: 4.5 }, { name: 'Bern', depth: null }], null), READ_WITH,
      'Its file now gives no geometries where the project saved Point'],
  ])('%s', (_case, now, companions, expected) => {
    const layer = createLayer('rivers', SAVED, { sourcePath: '/data/rivers.shp', metadata: { sourceCompanions: READ_WITH } });
    expect(readingChange(layer, '/data/rivers.shp', now, companions)).toBe(expected);
  });

  it('judges a layer that kept no companions by its features alone', () => {
    const layer = createLayer('rivers', SAVED, { sourcePath: '/data/rivers.shp' });
    expect(readingChange(layer, '/data/rivers.shp', SAVED, {})).toBeNull();
    expect(readingChange(layer, '/data/rivers.shp', rows([{}, {}]), {})).toBe('Its file no longer gives the attribute “name”');
  });
});

describe('withFileAsItIsNow', () => {
  it("takes the file's features and companions, and the layer no longer says it reads otherwise", () => {
    const now = rows([{ name: 'Aare' }]);
    const layer = {
      ...createLayer('rivers', SAVED, { sourcePath: '/data/rivers.shp', metadata: { sourceLayer: 'x', sourceCompanions: READ_WITH } }),
      sourceProblem: 'changed',
      fileReadsOtherwise: { data: now, companions: without('prj') },
    };
    const taken = withFileAsItIsNow(layer);
    expect(taken).toMatchObject({ data: now, savedData: now, metadata: { sourceLayer: 'x', sourceCompanions: without('prj') } });
    expect(taken.sourceProblem).toBeUndefined();
    expect(taken.fileReadsOtherwise).toBeUndefined();
  });
});
