import { describe, expect, it } from 'vitest';
import { pathFromProject, pathInProject } from './projectPaths';

describe('source paths from the project folder', () => {
  it.each([
    ['/home/ana/survey/Survey.quillmor', '/home/ana/survey/data/roads.geojson', 'data/roads.geojson'],
    ['/home/ana/survey/Survey.quillmor', '/home/ana/shared/dem.tif', '../shared/dem.tif'],
    ['/home/ana/survey/Survey.quillmor', '/home/ana/survey/Ärger #1/ö.mbtiles', 'Ärger #1/ö.mbtiles'],
    ['/p/Survey.quillmor', '/p/./a/../roads.geojson', 'roads.geojson'],
    ['C:\\Users\\ana\\Survey.quillmor', 'c:\\Users\\ana\\data\\roads.geojson', 'data/roads.geojson'],
    // Another drive, or a path that is not absolute, has no path from the project.
    ['C:\\Users\\ana\\Survey.quillmor', 'D:\\data\\roads.geojson', null],
    ['/p/Survey.quillmor', 'roads.geojson', null],
    ['Survey.quillmor', '/p/roads.geojson', null],
  ])('from %s to %s', (project, path, relative) => {
    expect(pathFromProject(project, path)).toBe(relative);
    // The saved relative path leads back to the file from where the project was saved.
    if (relative) expect(pathInProject(project, relative)?.toLowerCase()).toBe(
      path.replace(/\/\.\/a\/\.\./, '').toLowerCase(),
    );
  });

  it.each([
    ['/moved/Survey.quillmor', 'data/roads.geojson', '/moved/data/roads.geojson'],
    ['/moved/deep/Survey.quillmor', '../shared/dem.tif', '/moved/shared/dem.tif'],
    ['D:\\moved\\Survey.quillmor', 'data/roads.geojson', 'D:\\moved\\data\\roads.geojson'],
    // A saved path that climbs above the root, or is itself absolute, names nothing.
    ['/moved/Survey.quillmor', '../../../etc/passwd', null],
    ['/moved/Survey.quillmor', '/etc/passwd', null],
    ['/moved/Survey.quillmor', '', null],
  ])('%s with %s', (project, relative, path) => {
    expect(pathInProject(project, relative)).toBe(path);
  });
});
