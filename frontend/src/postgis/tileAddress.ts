// The "quillmor-pgtiles" tile address of a PostGIS tiles layer: the tile
// numbers in the path, the connection label and the source in the query.

export const PGTILES_SCHEME = 'quillmor-pgtiles';

export interface PostgisTileSource {
  /** The connection's label (its secrets masked). */
  label: string;
  schema: string;
  table: string;
  geometryColumn: string;
  /** The trimmed default SRID, or null. */
  defaultSrid: string | null;
}

export interface PostgisTileRequest extends PostgisTileSource {
  z: number;
  x: number;
  y: number;
}

/** The tile template the map engine fills in. */
export function postgisTileUrl(source: PostgisTileSource): string {
  const query = new URLSearchParams({
    conn: source.label,
    schema: source.schema,
    table: source.table,
    geom: source.geometryColumn,
  });
  const srid = source.defaultSrid?.trim();
  if (srid) query.set('srid', srid);
  return `${PGTILES_SCHEME}://tile/{z}/{x}/{y}?${query}`;
}

const INVALID_URL = 'Invalid PostGIS tile URL.';

export function parsePostgisTileUrl(address: string): PostgisTileRequest {
  const prefix = `${PGTILES_SCHEME}://tile/`;
  if (!address.startsWith(prefix)) throw new Error(INVALID_URL);
  const withoutFragment = address.split('#')[0];
  const question = withoutFragment.indexOf('?');
  const path = withoutFragment.slice(prefix.length, question < 0 ? undefined : question);
  const query = new URLSearchParams(question < 0 ? '' : withoutFragment.slice(question + 1));
  const segments = path.split('/');
  if (segments.length !== 3 || segments.some((segment) => !segment)) throw new Error(INVALID_URL);
  if (!segments.every((segment) => /^\d+$/.test(segment))) throw new Error('Invalid PostGIS tile coordinate.');
  // The shell takes unsigned 32-bit numbers: a larger one gets the shell's
  // own out-of-range message here, not an argument error there.
  const [zText, xText, yText] = segments.map((segment) => BigInt(segment).toString());
  const tooLarge = (text: string) => BigInt(text) >= 2n ** 32n;
  if (tooLarge(zText)) throw new Error(`Tile zoom ${zText} is out of range.`);
  if (tooLarge(xText) || tooLarge(yText)) throw new Error(`Tile ${zText}/${xText}/${yText} is out of range.`);
  const [z, x, y] = segments.map(Number);
  const label = query.get('conn');
  const schema = query.get('schema');
  const table = query.get('table');
  const geometryColumn = query.get('geom');
  if (!label || !schema || !table || !geometryColumn) throw new Error(INVALID_URL);
  const srid = query.get('srid')?.trim();
  return { label, schema, table, geometryColumn, defaultSrid: srid || null, z, x, y };
}
