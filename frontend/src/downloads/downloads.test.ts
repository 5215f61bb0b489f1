import { describe, expect, it } from 'vitest';
import { suggestedName } from './downloads';

describe('the name a download suggests', () => {
  it.each([
    ['https://example.org/data/roads.gpkg', 'roads.gpkg'],
    ['https://example.org/ogc/collections/roads/items?f=json', 'roads.json'],
    ['https://example.org/cgi-bin/mapserv?map=x&SERVICE=WFS&REQUEST=GetFeature&TYPENAME=ms:lakes&outputFormat=application/json', 'lakes.json'],
    ['https://example.org/cgi-bin/mapserv?SERVICE=WCS&coverageId=dem&format=image/tiff', 'dem.tif'],
    ['https://example.org/files/report%20final.csv?f=json', 'report final.csv'],
    ['https://example.org/', 'download'],
    ['not an address', 'download'],
  ])('%s', (url, name) => {
    expect(suggestedName(url)).toBe(name);
  });
});
