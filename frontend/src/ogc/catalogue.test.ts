import { describe, expect, it } from 'vitest';
import { installFakeShell } from '../testing/fakeShell';
import { getRecordsUrl, searchCatalogue } from './catalogue';

const encode = (text: string) => [...new TextEncoder().encode(text)];
const response = (titles: string[]) =>
  encode(`<csw:GetRecordsResponse xmlns:csw="http://www.opengis.net/cat/csw/2.0.2" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:ows="http://www.opengis.net/ows">
  <csw:SearchResults numberOfRecordsMatched="${titles.length}">${titles
    .map(
      (t, i) => `<csw:Record><dc:identifier>id-${i}</dc:identifier><dc:title>${t}</dc:title>
      <ows:BoundingBox crs="urn:ogc:def:crs:EPSG::4326"><ows:LowerCorner>38 -10</ows:LowerCorner><ows:UpperCorner>40 -8</ows:UpperCorner></ows:BoundingBox></csw:Record>`,
    )
    .join('')}</csw:SearchResults></csw:GetRecordsResponse>`);

describe('catalogue search', () => {
  it('asks 20 records by keyword and reads their extents latitude first', async () => {
    const shell = installFakeShell({ fetch_url_bytes: () => response(['Harbours']) });
    const found = await searchCatalogue('https://csw.example/csw', 'harb');
    expect(found).toMatchObject({ filteredHere: false, matched: 1, records: [{ identifier: 'id-0', title: 'Harbours', bounds: [-10, 38, -8, 40] }] });
    const asked = new URL((shell.internals.invoke.mock.calls[0][1] as { url: string }).url);
    expect(asked.searchParams.get('MAXRECORDS')).toBe('20');
    expect(asked.searchParams.get('CONSTRAINT')).toBe("AnyText LIKE '%harb%'");
  });

  it('falls back to one unfiltered search of 100 records, filtered here, when the keyword search fails', async () => {
    const urls: string[] = [];
    installFakeShell({
      fetch_url_bytes: (args) => {
        const url = (args as { url: string }).url;
        urls.push(url);
        if (url.includes('CONSTRAINT')) return Promise.reject('Request failed with status 400 Bad Request');
        return response(['Rivers', 'Harbours north', 'harbours south', 'Roads']);
      },
    });
    const found = await searchCatalogue('https://csw.example/csw', 'Harbours');
    expect(found.filteredHere).toBe(true);
    expect(found.records.map((r) => r.title)).toEqual(['Harbours north', 'harbours south']);
    expect(urls).toHaveLength(2);
    expect(new URL(urls[1]).searchParams.get('MAXRECORDS')).toBe('100');
  });

  it('keeps a quote in the keyword inside the CQL text literal', () => {
    const url = new URL(getRecordsUrl('https://csw.example/csw', "x' OR '1'='1", 20));
    expect(url.searchParams.get('CONSTRAINT')).toBe("AnyText LIKE '%x'' OR ''1''=''1%'");
  });
});
