// GML files, read with the same reader as WFS answers in GML. Where the file
// names its application schema and the .xsd lies beside it (as GDAL writes
// them), property values take the schema's types: integers (exact), decimals,
// booleans; everything else stays text. Without one every value is text.
import type { FeatureCollection } from 'geojson';
import { readGmlFeatures, type GmlValue } from './gml';
import { exactIntegerText, realNumber } from './integers';
import { toWgs84 } from './projection';

/** The EPSG code in a GML srsName (URN, URL or short form); null for CRS84 or none. */
function codeOf(srsName: string | null): number | null {
  if (!srsName || /crs84/i.test(srsName)) return null;
  const match = /epsg.*?(\d+)\s*$/i.exec(srsName);
  return match ? Number(match[1]) : -1;
}

type Kind = 'integer' | 'number' | 'boolean';

const KINDS: Record<string, Kind> = {
  integer: 'integer', long: 'integer', int: 'integer', short: 'integer', byte: 'integer',
  nonNegativeInteger: 'integer', nonPositiveInteger: 'integer', positiveInteger: 'integer', negativeInteger: 'integer',
  unsignedLong: 'integer', unsignedInt: 'integer', unsignedShort: 'integer', unsignedByte: 'integer',
  decimal: 'number', double: 'number', float: 'number',
  boolean: 'boolean',
};

const XS = 'http://www.w3.org/2001/XMLSchema';
const localName = (qualified: string | null) => (qualified ?? '').split(':').pop() ?? '';

/** The kinds of the typed properties of each feature type a schema defines. */
function schemaKinds(xsd: string): Map<string, Map<string, Kind>> {
  const doc = new DOMParser().parseFromString(xsd, 'application/xml');
  const out = new Map<string, Map<string, Kind>>();
  if (doc.getElementsByTagName('parsererror').length > 0 || !doc.documentElement) return out;
  const complexTypes = new Map<string, Element>();
  for (const type of Array.from(doc.getElementsByTagNameNS(XS, 'complexType'))) {
    const name = type.getAttribute('name');
    if (name) complexTypes.set(name, type);
  }
  for (const element of Array.from(doc.documentElement.children)) {
    if (element.namespaceURI !== XS || element.localName !== 'element') continue;
    const type = complexTypes.get(localName(element.getAttribute('type')));
    const name = element.getAttribute('name');
    if (!type || !name) continue;
    const kinds = new Map<string, Kind>();
    for (const field of Array.from(type.getElementsByTagNameNS(XS, 'element'))) {
      const restriction = field.getElementsByTagNameNS(XS, 'restriction')[0];
      const kind = KINDS[localName(field.getAttribute('type') ?? restriction?.getAttribute('base') ?? null)];
      const fieldName = field.getAttribute('name');
      if (kind && fieldName) kinds.set(fieldName, kind);
    }
    out.set(name, kinds);
  }
  return out;
}

function typed(kinds: Map<string, Map<string, Kind>>): GmlValue {
  return (featureType, property, raw) => {
    const kind = kinds.get(featureType)?.get(property);
    const text = raw.trim();
    if (!kind || text === '') return raw;
    if (kind === 'integer' && /^[-+]?\d+$/.test(text)) return exactIntegerText(text.replace(/^\+/, ''));
    if (kind === 'number' && !Number.isNaN(realNumber(text))) return realNumber(text);
    if (kind === 'boolean' && /^(true|false|1|0)$/.test(text)) return text === 'true' || text === '1';
    return raw;
  };
}

/** Whether the document names an application schema (xsi:schemaLocation or noNamespaceSchemaLocation). */
function namesSchema(doc: Document): boolean {
  const root = doc.documentElement;
  return Boolean(
    root.getAttributeNS('http://www.w3.org/2001/XMLSchema-instance', 'schemaLocation') ||
      root.getAttributeNS('http://www.w3.org/2001/XMLSchema-instance', 'noNamespaceSchemaLocation'),
  );
}

/** The features of a GML file in WGS 84; `xsd` is the schema beside it, when there is one. */
export function readGmlFile(text: string, xsd?: string | null): FeatureCollection {
  const doc = new DOMParser().parseFromString(text, 'application/xml');
  if (doc.getElementsByTagName('parsererror').length > 0) throw new Error('The file is not well-formed XML.');
  const srsName = doc.querySelector('[srsName]')?.getAttribute('srsName') ?? null;
  const features = readGmlFeatures(doc, xsd && namesSchema(doc) ? typed(schemaKinds(xsd)) : undefined);
  return toWgs84(features, codeOf(srsName), srsName ?? '');
}
