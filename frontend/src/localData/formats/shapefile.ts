// Shapefiles read in the page: the .shp is checked whole before its shapes are
// read (shpjs, which also brings a .prj's system to WGS 84), and the .dbf is
// read here, as GDAL reads it: text in the code page its .cpg or its language
// driver byte names, dates as dates, empty values as null, integers exact.
import type { Feature, FeatureCollection, Geometry } from 'geojson';
import { exactIntegerText, realNumber } from './integers';

// The upper halves of the two DOS code pages that browsers cannot decode.
const DOS_PAGES: Record<number, string> = {
  437:
    'ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀' +
    'αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0',
  850:
    'ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜø£Ø×ƒáíóúñÑªº¿®¬½¼¡«»░▒▓│┤ÁÂÀ©╣║╗╝¢¥┐└┴┬├─┼ãÃ╚╔╩╦╠═╬¤ðÐÊËÈıÍÎÏ┘┌█▄¦Ì▀' +
    'ÓßÔÒõÕµþÞÚÛÙýÝ¯´\u00ad±‗¾¶§÷¸°¨·¹³²■\u00a0',
};

// The Windows code page of each dBASE language driver byte, as GDAL maps them.
const LANGUAGE_DRIVERS: Record<number, number> = {
  0x01: 437, 0x02: 850, 0x03: 1252, 0x04: 10000, 0x08: 865, 0x0a: 850, 0x0b: 437, 0x0d: 437, 0x0e: 850,
  0x0f: 437, 0x10: 850, 0x11: 437, 0x12: 850, 0x13: 932, 0x14: 850, 0x15: 437, 0x16: 850, 0x17: 865,
  0x18: 437, 0x19: 437, 0x1a: 850, 0x1b: 437, 0x1c: 863, 0x1d: 850, 0x1f: 852, 0x22: 852, 0x23: 852,
  0x24: 860, 0x25: 850, 0x26: 866, 0x37: 850, 0x40: 852, 0x4d: 936, 0x4e: 949, 0x4f: 950, 0x50: 874,
  0x57: 1252, 0x58: 1252, 0x59: 1252, 0x64: 852, 0x65: 866, 0x66: 865, 0x67: 861, 0x6a: 737, 0x6b: 857,
  0x6c: 863, 0x78: 950, 0x79: 949, 0x7a: 936, 0x7b: 932, 0x7c: 874, 0x86: 737, 0x87: 852, 0x88: 857,
  0x96: 10007, 0x97: 10029, 0xc8: 1250, 0xc9: 1251, 0xca: 1254, 0xcb: 1253, 0xcc: 1257,
};

const CODE_PAGE_LABELS: Record<number, string> = {
  866: 'ibm866', 874: 'windows-874', 932: 'shift_jis', 936: 'gbk', 949: 'euc-kr', 950: 'big5',
  10000: 'macintosh', 10007: 'x-mac-cyrillic', 65001: 'utf-8',
};

type Decode = (bytes: Uint8Array) => string;

function decoderFor(label: string): Decode | null {
  try {
    const decoder = new TextDecoder(label);
    return (bytes) => decoder.decode(bytes);
  } catch {
    return null;
  }
}

function codePageDecoder(page: number): Decode | null {
  const dos = DOS_PAGES[page];
  if (dos) return (bytes) => Array.from(bytes, (b) => (b < 128 ? String.fromCharCode(b) : dos[b - 128])).join('');
  if (page >= 1250 && page <= 1258) return decoderFor(`windows-${page}`);
  const label = CODE_PAGE_LABELS[page];
  return label ? decoderFor(label) : null;
}

/** The decoder a .cpg names ("UTF-8", "1252", "CP1252", "ANSI 1252", "ISO-8859-1", "88591"…). */
function cpgDecoder(cpg: string): Decode | null {
  const name = cpg.trim();
  const iso = /^(?:iso[-_ ]?)?8859[-_ ]?(\d{1,2})$/i.exec(name);
  if (iso) return decoderFor(`iso-8859-${iso[1]}`);
  const page = /^(?:cp|windows[-_ ]?|ansi[-_ ]?|ibm)?(\d+)$/i.exec(name);
  if (page) return codePageDecoder(Number(page[1]));
  return decoderFor(name);
}

const utf8: Decode = (bytes) => new TextDecoder().decode(bytes);

interface Field {
  name: string;
  type: string;
  offset: number;
  length: number;
  decimals: number;
}

// Padding that dBASE writes around values: spaces and NUL bytes.
const isPad = (byte: number) => byte === 0x20 || byte === 0;

/** Bytes all below 0x80, which every code page above reads as ASCII. */
function isAscii(bytes: Uint8Array, start: number, end: number): boolean {
  for (let i = start; i < end; i++) if (bytes[i] >= 0x80) return false;
  return true;
}

/** Text of ASCII bytes, without a decoder (the common case, and far cheaper per value). */
function asciiText(bytes: Uint8Array, start: number, end: number): string {
  return String.fromCharCode.apply(null, bytes.subarray(start, end) as unknown as number[]);
}

/** The value of a whole number of up to 15 digits, which a number holds exactly; null for anything else. */
function shortInteger(bytes: Uint8Array, start: number, end: number): number | null {
  let at = start;
  const negative = bytes[at] === 0x2d;
  if (negative || bytes[at] === 0x2b) at++;
  if (at === end || end - at > 15) return null;
  let value = 0;
  for (; at < end; at++) {
    const digit = bytes[at] - 0x30;
    if (digit < 0 || digit > 9) return null;
    value = value * 10 + digit;
  }
  // 0 - value: "-0" is the integer 0.
  return negative ? 0 - value : value;
}

function dbfValue(field: Field, bytes: Uint8Array, from: number, decode: Decode): unknown {
  // Padding is trimmed on the bytes: no code page here puts a space or NUL byte inside a character.
  let start = from;
  let end = Math.min(from + field.length, bytes.length);
  while (start < end && isPad(bytes[start])) start++;
  while (end > start && isPad(bytes[end - 1])) end--;
  switch (field.type) {
    case 'N':
    case 'F': {
      if (start === end || bytes[start] === 0x2a) return null;
      // Whole-number fields are integers (GDAL's Integer and Integer64), kept exact.
      if (field.decimals === 0) {
        const integer = shortInteger(bytes, start, end);
        if (integer !== null) return integer;
      }
      const value = asciiText(bytes, start, end);
      if (field.decimals === 0 && /^[-+]?\d+$/.test(value)) return exactIntegerText(value);
      const number = realNumber(value);
      return Number.isNaN(number) ? null : number;
    }
    case 'D': {
      const value = asciiText(bytes, start, end);
      const date = /^(\d{4})(\d{2})(\d{2})$/.exec(value);
      return date && value !== '00000000' ? `${date[1]}-${date[2]}-${date[3]}` : null;
    }
    case 'L': {
      const value = asciiText(bytes, start, end);
      return /^[TtYy]$/.test(value) ? true : /^[FfNn]$/.test(value) ? false : null;
    }
    case 'C':
    case 'M':
      if (start === end) return null;
      return isAscii(bytes, start, end) ? asciiText(bytes, start, end) : decode(bytes.subarray(start, end));
    default:
      return start === end ? null : asciiText(bytes, start, end);
  }
}

/** The attribute rows of a .dbf; a deleted row is null. */
export function readDbf(bytes: Uint8Array, cpg?: string): (Record<string, unknown> | null)[] {
  if (bytes.length < 32) throw new Error('The .dbf file is too short to be a dBASE table.');
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const count = view.getUint32(4, true);
  const headerLength = view.getUint16(8, true);
  const recordLength = view.getUint16(10, true);
  const languagePage = LANGUAGE_DRIVERS[bytes[29]];
  const decode =
    (cpg ? cpgDecoder(cpg) : null) ?? (languagePage !== undefined ? codePageDecoder(languagePage) : null) ?? utf8;
  const fields: Field[] = [];
  let offset = 1;
  for (let at = 32; at + 32 <= headerLength && bytes[at] !== 0x0d; at += 32) {
    const nameBytes = bytes.subarray(at, at + 11);
    const end = nameBytes.indexOf(0);
    const field = {
      name: decode(nameBytes.subarray(0, end < 0 ? 11 : end)).trim(),
      type: String.fromCharCode(bytes[at + 11]).toUpperCase(),
      offset,
      length: bytes[at + 16],
      decimals: bytes[at + 17],
    };
    fields.push(field);
    offset += field.length;
  }
  const rows: (Record<string, unknown> | null)[] = [];
  for (let index = 0; index < count; index++) {
    const start = headerLength + index * recordLength;
    if (start + recordLength > bytes.length) {
      throw new Error(`The .dbf file is truncated: it holds ${index} of its ${count} records.`);
    }
    if (bytes[start] === 0x2a) {
      rows.push(null);
      continue;
    }
    const row: Record<string, unknown> = {};
    for (const field of fields) {
      row[field.name] = dbfValue(field, bytes, start + field.offset, decode);
    }
    rows.push(row);
  }
  return rows;
}

/** Checks that the .shp is whole: its header, its stated length and every record within it. */
export function checkShp(bytes: Uint8Array) {
  if (bytes.length === 0) throw new Error('The .shp file is empty (0 bytes).');
  if (bytes.length < 100) throw new Error(`The .shp file is too short to be a shapefile (${bytes.length} bytes).`);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (view.getInt32(0) !== 9994) throw new Error('The .shp file is not a shapefile.');
  const stated = view.getInt32(24) * 2;
  const truncated = (have: number) =>
    new Error(`The .shp file is truncated: its header gives ${stated} bytes, the file holds ${have}.`);
  if (stated > bytes.length) throw truncated(bytes.length);
  for (let at = 100; at < stated; ) {
    if (at + 8 > stated) throw truncated(at);
    const next = at + 8 + view.getInt32(at + 4) * 2;
    if (next > stated || next <= at) throw new Error(`The .shp file is truncated: its record at byte ${at} runs past the end of the file.`);
    at = next;
  }
}

export interface ShapefileParts {
  shp: Uint8Array;
  dbf?: Uint8Array;
  prj?: string;
  cpg?: string;
}

/**
 * Whether a .prj names plain WGS 84 longitude and latitude in degrees (as GDAL
 * and ESRI write EPSG:4326), whose coordinates are read as they are: passing
 * such a .prj on would send every point through a projection that changes nothing.
 */
export function isPlainWgs84(prj: string): boolean {
  const text = prj.replace(/\s+/g, '');
  return (
    /^GEOGCS\[/i.test(text) &&
    !/AXIS\[/i.test(text) &&
    /DATUM\["(?:D_)?WGS_1984"/i.test(text) &&
    /PRIMEM\["Greenwich",0(?:\.0*)?\]/i.test(text) &&
    /UNIT\["Degree",0\.0174532925199\d*[\],]/i.test(text)
  );
}

/** One shapefile's features, in WGS 84 where its .prj names another system. */
export async function readShapefileParts({ shp, dbf, prj, cpg }: ShapefileParts): Promise<FeatureCollection> {
  checkShp(shp);
  const { parseShp } = await import('shpjs');
  const shapes = parseShp(
    new DataView(shp.buffer, shp.byteOffset, shp.byteLength),
    prj === undefined || isPlainWgs84(prj) ? undefined : prj,
  );
  const rows = dbf ? readDbf(dbf, cpg) : [];
  const features: Feature[] = [];
  shapes.forEach((geometry, index) => {
    const row = rows[index];
    // A deleted row's shape goes with it, as GDAL skips both.
    if (row === null) return;
    features.push({ type: 'Feature', properties: row ?? {}, geometry: geometry as Geometry });
  });
  return { type: 'FeatureCollection', features };
}
