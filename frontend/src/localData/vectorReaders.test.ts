import JSZip from 'jszip';
import { describe, expect, it } from 'vitest';
import { readDelimited, readGpx, readKml, readKmz, readPolyline } from './vectorReaders';

const kml =
  '<?xml version="1.0"?><kml xmlns="http://www.opengis.net/kml/2.2"><Document><Placemark><name>Pier</name>' +
  '<Point><coordinates>-9.1,38.7</coordinates></Point></Placemark></Document></kml>';

describe('the in-page vector readers', () => {
  it('read points from a CSV with coordinate columns, keeping the other columns and rows without coordinates', () => {
    const data = readDelimited('\uFEFFName,Latitude,Longitude\nOslo,59.9,10.75\nbad,x,y\nnone,,\n');
    expect(data?.features).toEqual([
      { type: 'Feature', properties: { Name: 'Oslo' }, geometry: { type: 'Point', coordinates: [10.75, 59.9] } },
      { type: 'Feature', properties: { Name: 'bad' }, geometry: null },
      { type: 'Feature', properties: { Name: 'none' }, geometry: null },
    ]);
  });

  it('read a CSV geometry column in well-known text', () => {
    const data = readDelimited('id,WKT\n1,"POLYGON ((0 0,1 0,1 1,0 0))"\n2,\n3,not wkt\n');
    expect(data?.features).toEqual([
      { type: 'Feature', properties: { id: '1' }, geometry: { type: 'Polygon', coordinates: [[[0, 0], [1, 0], [1, 1], [0, 0]]] } },
      { type: 'Feature', properties: { id: '2' }, geometry: null },
      { type: 'Feature', properties: { id: '3' }, geometry: null },
    ]);
  });

  it('answer null for a table without coordinate columns, and read TSV', () => {
    expect(readDelimited('a,b\n1,2\n')).toBeNull();
    expect(readDelimited('lon\tlat\n1\t2\n', '\t')?.features).toHaveLength(1);
  });

  it('read KML, KMZ and GPX', async () => {
    expect(readKml(kml).features[0].geometry).toEqual({ type: 'Point', coordinates: [-9.1, 38.7] });
    const zip = new JSZip();
    zip.file('doc.kml', kml);
    const kmz = await zip.generateAsync({ type: 'uint8array' });
    expect((await readKmz(kmz)).features[0].properties).toMatchObject({ name: 'Pier' });
    const gpx =
      '<gpx xmlns="http://www.topografix.com/GPX/1/1"><wpt lat="1" lon="2"><name>A</name></wpt></gpx>';
    expect(readGpx(gpx).features[0].geometry).toEqual({ type: 'Point', coordinates: [2, 1] });
  });

  it('read a KMZ whose document links to other documents of the archive, never answering the links as features', async () => {
    const zip = new JSZip();
    const link = (href: string) => `<NetworkLink><Link><href>${href}</href></Link></NetworkLink>`;
    zip.file('doc.kml', `<kml xmlns="http://www.opengis.net/kml/2.2"><Document>${link('layers/a.kml')}${link('https://example.com/b.kml')}</Document></kml>`);
    zip.file('layers/a.kml', kml);
    const read = await readKmz(await zip.generateAsync({ type: 'uint8array' }));
    expect(read.features.map((f) => [f.properties?.name, f.geometry])).toEqual([['Pier', { type: 'Point', coordinates: [-9.1, 38.7] }]]);

    const remote = new JSZip();
    remote.file('doc.kml', `<kml xmlns="http://www.opengis.net/kml/2.2"><Document>${link('https://example.com/b.kml')}</Document></kml>`);
    await expect(readKmz(await remote.generateAsync({ type: 'uint8array' }))).rejects.toThrow(
      'Could not read this KMZ file. Its document only links to data outside the archive (https://example.com/b.kml), which the page does not fetch.',
    );
  });

  it('read a KML MultiGeometry of one kind as its multi geometry, and a mixed one as a collection', () => {
    const placemark = (inner: string) => `<Placemark><MultiGeometry>${inner}</MultiGeometry></Placemark>`;
    const point = (x: number) => `<Point><coordinates>${x},1</coordinates></Point>`;
    const line = '<LineString><coordinates>0,0 1,1</coordinates></LineString>';
    const square = '<Polygon><outerBoundaryIs><LinearRing><coordinates>0,0 1,0 1,1 0,0</coordinates></LinearRing></outerBoundaryIs></Polygon>';
    const doc = `<kml xmlns="http://www.opengis.net/kml/2.2"><Document>${placemark(point(1) + point(2))}${placemark(line + line)}${placemark(square + square)}${placemark(point(3) + line)}</Document></kml>`;
    expect(readKml(doc).features.map((f) => f.geometry.type)).toEqual(['MultiPoint', 'MultiLineString', 'MultiPolygon', 'GeometryCollection']);
    expect(readKml(doc).features[0].geometry).toEqual({ type: 'MultiPoint', coordinates: [[1, 1], [2, 1]] });
  });

  it.each([
    ['<kml><Document><Placemark></Document></kml>', /^Could not read this KML file\. The file is not well-formed XML( \(line 1, column \d+\))?\.$/],
    ['<gpx><wpt lat="1" lon="2"/></gpx>', /^Could not read this KML file\. The file is not a KML document \(its root element is <gpx>\)\.$/],
  ])('say what is wrong with a KML file that cannot be read: %s', (text, message) => {
    expect(() => readKml(text)).toThrow(message);
  });

  it('name the format in their failures', async () => {
    await expect(readKmz(new Uint8Array([1, 2, 3]))).rejects.toThrow(/^Could not read this KMZ file\. /);
    expect(() => readGpx('<gpx')).toThrow(/^Could not read this GPX file\. /);
    expect(() => readPolyline('\n')).toThrow('Could not read this Polyline file. The file holds no polyline.');
  });

  it('decode an encoded polyline as longitude, latitude', () => {
    expect(readPolyline('_p~iF~ps|U_ulLnnqC').features[0].geometry).toEqual({
      type: 'LineString',
      coordinates: [
        [-120.2, 38.5],
        [-120.95, 40.7],
      ],
    });
  });
});
