import { describe, expect, it } from 'vitest';
import { capabilitiesUrl, parseWcsCapabilities, parseWfsCapabilities, parseWmsCapabilities, requestUrl } from './capabilities';
import { chooseWmsCrs } from './serviceLayers';

const WMS_13 = `<?xml version="1.0"?>
<WMS_Capabilities version="1.3.0" xmlns="http://www.opengis.net/wms" xmlns:xlink="http://www.w3.org/1999/xlink">
  <Service><Title>Harbour maps</Title></Service>
  <Capability>
    <Request>
      <GetMap><Format>image/jpeg</Format><Format>image/png</Format></GetMap>
      <GetFeatureInfo><Format>text/html</Format><Format>application/vnd.ogc.gml</Format></GetFeatureInfo>
    </Request>
    <Layer>
      <Title>Root</Title>
      <CRS>EPSG:4326</CRS><CRS>EPSG:3857</CRS>
      <EX_GeographicBoundingBox><westBoundLongitude>-10</westBoundLongitude><eastBoundLongitude>5</eastBoundLongitude>
        <southBoundLatitude>35</southBoundLatitude><northBoundLatitude>44</northBoundLatitude></EX_GeographicBoundingBox>
      <Layer queryable="1">
        <Name>piers</Name><Title>Piers</Title><Abstract>Where boats tie up</Abstract><CRS>EPSG:25829</CRS>
        <Style><Name>default</Name><LegendURL><OnlineResource xlink:href="https://maps.example/legend/piers.png"/></LegendURL></Style>
      </Layer>
      <Layer><Title>Group without a name</Title>
        <Layer><Name>depths</Name>
          <EX_GeographicBoundingBox><westBoundLongitude>-9</westBoundLongitude><eastBoundLongitude>-8</eastBoundLongitude>
            <southBoundLatitude>38</southBoundLatitude><northBoundLatitude>39</northBoundLatitude></EX_GeographicBoundingBox>
        </Layer>
      </Layer>
    </Layer>
  </Capability>
</WMS_Capabilities>`;

const WMS_111 = `<?xml version="1.0"?>
<WMT_MS_Capabilities version="1.1.1"><Service><Title>Old</Title></Service><Capability>
  <Request><GetMap><Format>image/png</Format></GetMap></Request>
  <Layer><Name>roads</Name><Title>Roads</Title><SRS>EPSG:4326 EPSG:900913</SRS>
    <LatLonBoundingBox minx="1" miny="2" maxx="3" maxy="4"/></Layer>
</Capability></WMT_MS_Capabilities>`;

const WFS_20 = `<?xml version="1.0"?>
<wfs:WFS_Capabilities version="2.0.0" xmlns:wfs="http://www.opengis.net/wfs/2.0" xmlns:ows="http://www.opengis.net/ows/1.1">
  <ows:ServiceIdentification><ows:Title>Features</ows:Title></ows:ServiceIdentification>
  <ows:OperationsMetadata><ows:Operation name="GetFeature">
    <ows:Parameter name="outputFormat"><ows:AllowedValues><ows:Value>application/gml+xml; version=3.2</ows:Value><ows:Value>application/json</ows:Value></ows:AllowedValues></ows:Parameter>
  </ows:Operation></ows:OperationsMetadata>
  <wfs:FeatureTypeList><wfs:FeatureType><wfs:Name>ns:towns</wfs:Name><wfs:Title>Towns</wfs:Title>
    <wfs:DefaultCRS>urn:ogc:def:crs:EPSG::4326</wfs:DefaultCRS>
    <ows:WGS84BoundingBox><ows:LowerCorner>-9.5 -34</ows:LowerCorner><ows:UpperCorner>18.5 39</ows:UpperCorner></ows:WGS84BoundingBox>
  </wfs:FeatureType></wfs:FeatureTypeList>
</wfs:WFS_Capabilities>`;

const WFS_11 = `<WFS_Capabilities version="1.1.0" xmlns="http://www.opengis.net/wfs"><FeatureTypeList><FeatureType>
  <Name>rivers</Name><DefaultSRS>EPSG:3857</DefaultSRS></FeatureType></FeatureTypeList></WFS_Capabilities>`;

const WCS_20 = `<wcs:Capabilities version="2.0.1" xmlns:wcs="http://www.opengis.net/wcs/2.0" xmlns:ows="http://www.opengis.net/ows/2.0">
  <wcs:Contents><wcs:CoverageSummary><wcs:CoverageId>dem</wcs:CoverageId><wcs:CoverageSubtype>RectifiedGridCoverage</wcs:CoverageSubtype></wcs:CoverageSummary></wcs:Contents>
</wcs:Capabilities>`;

const WCS_11 = `<Capabilities version="1.1.1" xmlns="http://www.opengis.net/wcs/1.1" xmlns:ows="http://www.opengis.net/ows/1.1">
  <Contents><CoverageSummary><ows:Title>Elevation</ows:Title><ows:Abstract>Metres</ows:Abstract>
    <ows:WGS84BoundingBox><ows:LowerCorner>0 1</ows:LowerCorner><ows:UpperCorner>2 3</ows:UpperCorner></ows:WGS84BoundingBox>
    <Identifier>elevation</Identifier></CoverageSummary></Contents></Capabilities>`;

describe('capabilities', () => {
  it('read WMS 1.3.0 layers with inherited coordinate systems and extents, legends and identify formats', () => {
    const wms = parseWmsCapabilities(WMS_13);
    expect(wms).toMatchObject({ version: '1.3.0', title: 'Harbour maps', mapFormats: ['image/jpeg', 'image/png'] });
    expect(wms.infoFormats).toEqual(['text/html', 'application/vnd.ogc.gml']);
    expect(wms.layers).toEqual([
      {
        name: 'piers',
        title: 'Piers',
        abstract: 'Where boats tie up',
        bounds: [-10, 35, 5, 44],
        crs: ['EPSG:4326', 'EPSG:3857', 'EPSG:25829'],
        queryable: true,
        legendUrl: 'https://maps.example/legend/piers.png',
      },
      { name: 'depths', title: 'depths', abstract: '', bounds: [-9, 38, -8, 39], crs: ['EPSG:4326', 'EPSG:3857'], queryable: false },
    ]);
  });

  it('read WMS 1.1.1, WFS 2.0 and 1.1 and WCS 2.0 and 1.1 lists', () => {
    expect(parseWmsCapabilities(WMS_111)).toMatchObject({
      version: '1.1.1',
      layers: [{ name: 'roads', bounds: [1, 2, 3, 4], crs: ['EPSG:4326', 'EPSG:900913'] }],
    });
    const wfs = parseWfsCapabilities(WFS_20);
    expect(wfs).toMatchObject({ version: '2.0.0', title: 'Features', outputFormats: ['application/gml+xml; version=3.2', 'application/json'] });
    expect(wfs.layers).toEqual([{ name: 'ns:towns', title: 'Towns', abstract: '', bounds: [-9.5, -34, 18.5, 39], crs: ['urn:ogc:def:crs:EPSG::4326'] }]);
    expect(parseWfsCapabilities(WFS_11)).toMatchObject({ version: '1.1.0', layers: [{ name: 'rivers', crs: ['EPSG:3857'] }] });
    expect(parseWcsCapabilities(WCS_20)).toMatchObject({ version: '2.0.1', layers: [{ name: 'dem', title: 'dem', bounds: null }] });
    expect(parseWcsCapabilities(WCS_11)).toMatchObject({
      version: '1.1.1',
      layers: [{ name: 'elevation', title: 'Elevation', abstract: 'Metres', bounds: [0, 1, 2, 3] }],
    });
  });

  it.each([
    ['an exception report', '<ServiceExceptionReport><ServiceException>Layer not found</ServiceException></ServiceExceptionReport>', 'The service reported an error: Layer not found'],
    ['another document', '<html><body>Welcome</body></html>', 'The address did not answer with WMS capabilities.'],
    ['no XML at all', 'Service unavailable', 'The service did not return a readable WMS capabilities document.'],
  ])('turn %s into an error', (_, text, message) => {
    expect(() => parseWmsCapabilities(text)).toThrow(message);
  });

  it('build requests on the service address, keeping its own parameters and replacing OGC ones', () => {
    expect(capabilitiesUrl('https://maps.example/ows?map=harbour&service=WFS&request=GetFeature', 'wms')).toBe(
      'https://maps.example/ows?map=harbour&SERVICE=WMS&REQUEST=GetCapabilities&VERSION=1.3.0',
    );
    expect(requestUrl('https://maps.example/ows?layers=a', { LAYERS: 'b' })).toBe('https://maps.example/ows?LAYERS=b');
  });
});

describe('the coordinate system of a WMS layer', () => {
  const layer = (crs: string[]) => ({ name: 'l', title: 'Depths', abstract: '', bounds: null, crs });
  it.each([
    [['EPSG:4326', 'EPSG:3857'], true, 'EPSG:3857'],
    [['EPSG:900913'], false, 'EPSG:900913'],
    [['EPSG:25829', 'CRS:84'], true, 'CRS:84'],
    [['epsg:4326'], true, 'epsg:4326'],
  ])('is chosen from %j (desktop: %s) as %s', (crs, native, chosen) => {
    expect(chooseWmsCrs(layer(crs), native)).toBe(chosen);
  });

  it('is refused with a clear message when neither Web Mercator nor a geographic system is offered', () => {
    expect(() => chooseWmsCrs(layer(['EPSG:25829', 'EPSG:3763']), true)).toThrow(
      '"Depths" is not offered in Web Mercator (EPSG:3857) or WGS 84 (EPSG:4326), so Quillmor cannot draw it. The service offers: EPSG:25829, EPSG:3763.',
    );
    expect(() => chooseWmsCrs(layer(['EPSG:4326']), false)).toThrow('try the desktop app');
  });
});
