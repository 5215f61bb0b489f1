import { describe, expect, it } from 'vitest';
import { readGmlFile } from './gmlFile';

// As GDAL writes a GML file and the schema beside it (trimmed).
const gml = `<?xml version="1.0" encoding="utf-8" ?>
<ogr:FeatureCollection gml:id="c" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
  xsi:schemaLocation="http://ogr.maptools.org/ data.xsd" xmlns:ogr="http://ogr.maptools.org/" xmlns:gml="http://www.opengis.net/gml/3.2">
  <ogr:featureMember><ogr:places gml:id="places.0">
    <ogr:geom><gml:Point srsName="urn:ogc:def:crs:EPSG::4326"><gml:pos>47.37 8.54</gml:pos></gml:Point></ogr:geom>
    <ogr:name>12</ogr:name><ogr:big>9007199254740993</ogr:big><ogr:ratio>1.5</ogr:ratio><ogr:ok>true</ogr:ok><ogr:day>2024-02-29</ogr:day>
  </ogr:places></ogr:featureMember>
  <ogr:featureMember><ogr:places gml:id="places.1">
    <ogr:name xsi:nil="true"/><ogr:big>7</ogr:big><ogr:ratio xsi:nil="true"/><ogr:ok>false</ogr:ok><ogr:day xsi:nil="true"/>
  </ogr:places></ogr:featureMember>
</ogr:FeatureCollection>`;

const field = (name: string, base: string) =>
  `<xs:element name="${name}" nillable="true" minOccurs="0"><xs:simpleType><xs:restriction base="xs:${base}"/></xs:simpleType></xs:element>`;
const xsd = `<xs:schema targetNamespace="http://ogr.maptools.org/" xmlns:ogr="http://ogr.maptools.org/" xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="places" type="ogr:places_Type"/>
  <xs:complexType name="places_Type"><xs:complexContent><xs:extension base="gml:AbstractFeatureType"><xs:sequence>
    <xs:element name="geom" type="gml:PointPropertyType"/>${field('name', 'string')}${field('big', 'long')}${field('ratio', 'decimal')}
    <xs:element name="ok" type="xs:boolean"/><xs:element name="day" type="xs:date"/>
  </xs:sequence></xs:extension></xs:complexContent></xs:complexType>
</xs:schema>`;

describe('readGmlFile', () => {
  it('types values by the schema the file names, keeps integers exact and reads xsi:nil as null', () => {
    expect(readGmlFile(gml, xsd).features.map((f) => f.properties)).toEqual([
      { name: '12', big: '9007199254740993', ratio: 1.5, ok: true, day: '2024-02-29' },
      { name: null, big: 7, ratio: null, ok: false, day: null },
    ]);
  });

  it('keeps values as text without the schema', () => {
    expect(readGmlFile(gml).features.map((f) => f.properties)).toEqual([
      { name: '12', big: '9007199254740993', ratio: '1.5', ok: 'true', day: '2024-02-29' },
      { name: null, big: '7', ratio: null, ok: 'false', day: null },
    ]);
  });
});
