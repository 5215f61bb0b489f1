// Features of a WFS answer in GML (2, 3.1 and 3.2 simple features), for
// services that offer no GeoJSON output.
import type { Feature, FeatureCollection, Geometry, Position } from 'geojson';
import { children, descendants, textOf } from './xml';

/** Whether coordinates in this CRS name come latitude first (EPSG geographic systems in URN or URI form). */
function latitudeFirst(srsName: string | null): boolean {
  if (!srsName) return false;
  return /(urn:ogc:def:crs:EPSG:[^:]*:(4326|4258|4979|6706))|(opengis\.net\/def\/crs\/EPSG\/0\/(4326|4258|4979|6706))$/i.test(srsName);
}

function positions(element: Element, swap: boolean): Position[] {
  const dimension = Number(element.getAttribute('srsDimension') ?? element.getAttribute('dimension') ?? 2) || 2;
  let coordinates: number[][];
  const coordinatesElement = descendants(element, 'coordinates')[0];
  if (coordinatesElement) {
    coordinates = textOf(coordinatesElement)
      .split(/\s+/)
      .filter(Boolean)
      .map((tuple) => tuple.split(',').map(Number));
  } else {
    const list = descendants(element, 'posList')[0];
    const numbers = (text: string) => text.split(/\s+/).filter(Boolean).map(Number);
    if (list) {
      const values = numbers(textOf(list));
      const step = Number(list.getAttribute('srsDimension') ?? dimension) || 2;
      coordinates = [];
      for (let i = 0; i + step <= values.length; i += step) coordinates.push(values.slice(i, i + step));
    } else {
      // One position per pos element: all its numbers, a height included where
      // the writer names no dimension (GML 3 in a 3D system).
      coordinates = descendants(element, 'pos').map((pos) => numbers(textOf(pos)));
    }
  }
  return coordinates.map((c) => (swap ? [c[1], c[0], ...c.slice(2)] : c));
}

function ring(element: Element | undefined, swap: boolean): Position[] {
  return element ? positions(element, swap) : [];
}

function polygon(element: Element, swap: boolean): Position[][] {
  const outer = [...children(element, 'exterior'), ...children(element, 'outerBoundaryIs')][0];
  const inner = [...children(element, 'interior'), ...children(element, 'innerBoundaryIs')];
  return [ring(outer, swap), ...inner.map((i) => ring(i, swap))];
}

function geometry(element: Element, swap: boolean): Geometry | null {
  const own = element.getAttribute('srsName');
  const flip = own ? latitudeFirst(own) : swap;
  const members = (name: string) => descendants(element, name);
  switch (element.localName) {
    case 'Point':
      return { type: 'Point', coordinates: positions(element, flip)[0] ?? [] };
    case 'LineString':
    case 'Curve':
      return { type: 'LineString', coordinates: positions(element, flip) };
    case 'Polygon':
    case 'Surface':
      return { type: 'Polygon', coordinates: polygon(members('Polygon')[0] ?? element, flip) };
    case 'MultiPoint':
      return { type: 'MultiPoint', coordinates: members('Point').map((p) => positions(p, flip)[0]) };
    case 'MultiLineString':
    case 'MultiCurve':
      return { type: 'MultiLineString', coordinates: members('LineString').map((l) => positions(l, flip)) };
    case 'MultiPolygon':
    case 'MultiSurface':
      return { type: 'MultiPolygon', coordinates: members('Polygon').map((p) => polygon(p, flip)) };
    default:
      return null;
  }
}

const GML_NS = /opengis\.net\/gml/;
const XSI = 'http://www.w3.org/2001/XMLSchema-instance';

/** A property's value from its text, by the feature's type and the property's name (a schema's types). */
export type GmlValue = (featureType: string, property: string, text: string) => unknown;

const asText: GmlValue = (_type, _property, text) => text;

/**
 * Reads one feature element: simple properties (xsi:nil ones null, text as
 * written, spaces kept) and its first geometry.
 */
function feature(element: Element, swap: boolean, value: GmlValue): Feature {
  const properties: Record<string, unknown> = {};
  let shape: Geometry | null = null;
  for (const property of element.children) {
    if (GML_NS.test(property.namespaceURI ?? '')) continue;
    const inner = property.firstElementChild;
    if (inner && GML_NS.test(inner.namespaceURI ?? '')) {
      shape ??= geometry(inner, swap);
    } else if (!inner) {
      const nil = property.getAttributeNS(XSI, 'nil') ?? property.getAttribute('xsi:nil');
      properties[property.localName] = nil === 'true' ? null : value(element.localName, property.localName, property.textContent ?? '');
    }
  }
  const id = element.getAttributeNS('http://www.opengis.net/gml/3.2', 'id') ?? element.getAttribute('gml:id') ?? element.getAttribute('fid');
  return { type: 'Feature', ...(id ? { id } : {}), properties, geometry: shape as Geometry };
}

/** The features of a WFS FeatureCollection document; property values are text unless `value` types them. */
export function readGmlFeatures(doc: Document, value: GmlValue = asText): FeatureCollection {
  const root = doc.documentElement;
  const swap = latitudeFirst(descendants(root, 'Envelope')[0]?.getAttribute('srsName') ?? null);
  const members = [...descendants(root, 'member'), ...descendants(root, 'featureMember')].flatMap((m) => [...m.children]);
  const many = descendants(root, 'featureMembers').flatMap((m) => [...m.children]);
  return { type: 'FeatureCollection', features: [...members, ...many].map((e) => feature(e, swap, value)) };
}
