// Geometries in well-known text (as CSV tables carry them): points, lines,
// polygons, their multi forms and collections, with Z, M or ZM (M is dropped),
// and EMPTY.
import type { Geometry, Position } from 'geojson';

const TYPES: Record<string, Geometry['type']> = {
  POINT: 'Point',
  LINESTRING: 'LineString',
  POLYGON: 'Polygon',
  MULTIPOINT: 'MultiPoint',
  MULTILINESTRING: 'MultiLineString',
  MULTIPOLYGON: 'MultiPolygon',
  GEOMETRYCOLLECTION: 'GeometryCollection',
};

class Reader {
  private at = 0;
  constructor(private readonly text: string) {}

  private skipSpace() {
    while (/\s/.test(this.text[this.at] ?? '')) this.at++;
  }

  word(): string {
    this.skipSpace();
    const match = /^[A-Za-z]+/.exec(this.text.slice(this.at));
    this.at += match?.[0].length ?? 0;
    return (match?.[0] ?? '').toUpperCase();
  }

  /** Takes `char` when it comes next. */
  take(char: string): boolean {
    this.skipSpace();
    if (this.text[this.at] !== char) return false;
    this.at++;
    return true;
  }

  expect(char: string) {
    if (!this.take(char)) throw new Error(`Expected "${char}" at position ${this.at + 1}.`);
  }

  done(): boolean {
    this.skipSpace();
    return this.at >= this.text.length;
  }

  position(dimensions: number): Position {
    const values: number[] = [];
    for (;;) {
      this.skipSpace();
      const match = /^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?/.exec(this.text.slice(this.at));
      if (!match) break;
      values.push(Number(match[0]));
      this.at += match[0].length;
    }
    if (values.length < 2) throw new Error(`Expected a coordinate at position ${this.at + 1}.`);
    // With M (XYM or XYZM) the measure is not a height.
    return dimensions === 3 ? values.slice(0, 2) : values.slice(0, 3);
  }

  /** A parenthesised list of `item`, or none after EMPTY. */
  list<T>(item: () => T): T[] {
    if (this.peekEmpty()) return [];
    this.expect('(');
    const items = [item()];
    while (this.take(',')) items.push(item());
    this.expect(')');
    return items;
  }

  private peekEmpty(): boolean {
    const before = this.at;
    if (this.word() === 'EMPTY') return true;
    this.at = before;
    return false;
  }

  geometry(): Geometry {
    const name = this.word();
    const type = TYPES[name];
    if (!type) throw new Error(name ? `"${name}" is not a geometry type.` : 'No geometry type was found.');
    const modifier = this.word();
    const before = modifier === 'EMPTY' ? this.at - 5 : this.at;
    // "M" marks a measure in place of the height; "Z" and "ZM" keep the height.
    const dimensions = modifier === 'M' ? 3 : 0;
    if (modifier !== 'Z' && modifier !== 'M' && modifier !== 'ZM') this.at = before;
    const point = () => this.position(dimensions);
    const line = () => this.list(point);
    const polygon = () => this.list(line);
    switch (type) {
      case 'Point':
        return { type, coordinates: this.list(point)[0] ?? [] };
      case 'LineString':
        return { type, coordinates: line() };
      case 'Polygon':
        return { type, coordinates: polygon() };
      case 'MultiPoint':
        // Both MULTIPOINT ((1 2), (3 4)) and MULTIPOINT (1 2, 3 4).
        return { type, coordinates: this.list(() => (this.take('(') ? [point(), this.expect(')')][0] : point()) as Position) };
      case 'MultiLineString':
        return { type, coordinates: this.list(line) };
      case 'MultiPolygon':
        return { type, coordinates: this.list(polygon) };
      case 'GeometryCollection':
        return { type, geometries: this.list(() => this.geometry()) };
    }
  }
}

/** The geometry written in `text`; an error says where the text is wrong. */
export function readWkt(text: string): Geometry {
  const reader = new Reader(text.replace(/^\s*SRID=\d+;/i, ''));
  const shape = reader.geometry();
  if (!reader.done()) throw new Error('The well-known text goes on after its geometry.');
  return shape;
}
