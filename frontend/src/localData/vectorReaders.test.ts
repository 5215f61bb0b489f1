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
