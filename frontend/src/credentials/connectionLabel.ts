// The label of a PostgreSQL connection string: the string with its secrets
// replaced by "****". Layers, tile addresses and projects carry the label;
// the full string stays in the page's memory.
//
// What is masked is what libpq reads as "password" or "sslpassword", found
// by libpq's own reading of the string: a URL parser ends the user part or
// the query at "#" or "?", where libpq reads on ("postgresql://u:pw#1@h/db"
// has the password "pw#1").

const MASK = '****';
const SECRET_KEY = /^(ssl)?password$/i;
const URI_PREFIXES = ['postgresql://', 'postgres://'];
// The blanks between key=value pairs: C's isspace, never Unicode spaces.
const BLANK = /[ \t\n\v\f\r]/;

/** A piece of the text, from `start` up to `end`, and what stands in its place. */
type Range = [start: number, end: number, mask?: string];

function masked(text: string, ranges: Range[]): string {
  let out = '';
  let from = 0;
  for (const [start, end, mask = MASK] of [...ranges].sort((a, b) => a[0] - b[0])) {
    // A piece that overlaps the one masked before extends it.
    if (start < from) {
      from = Math.max(from, end);
      continue;
    }
    out += text.slice(from, start) + mask;
    from = end;
  }
  return out + text.slice(from);
}

/** A query key as libpq reads it: percent-decoded (an invalid escape stays as written). */
function decodedKey(key: string): string {
  return key.replace(/%[0-9a-f]{2}/gi, (escape) => String.fromCharCode(parseInt(escape.slice(1), 16)));
}

/**
 * The password of a URI's user part, which begins at `start` (after the
 * scheme): libpq reads up to the first "@" or "/"; when "@" comes first, the
 * name runs to the first ":" and the password from there to that "@".
 * Returns the password's range (none when there is no password) and where
 * the host list begins.
 */
function userPart(text: string, start: number): { password: Range | null; hosts: number } {
  let end = start;
  while (end < text.length && text[end] !== '@' && text[end] !== '/') end += 1;
  if (text[end] !== '@') return { password: null, hosts: start };
  const colon = text.indexOf(':', start);
  const password: Range | null = colon >= 0 && colon + 1 < end ? [colon + 1, end] : null;
  return { password, hosts: end + 1 };
}

/**
 * Where libpq's query begins after the host list that begins at `start`
 * (hosts and ports separated by ",", an IPv6 address in brackets, then an
 * optional "/" and database name): the index after "?", or none.
 */
function queryStart(text: string, start: number): number | null {
  let p = start;
  for (;;) {
    if (text[p] === '[') {
      const close = text.indexOf(']', p + 1);
      // libpq refuses the string; its first "?" is taken as the query's.
      if (close < 0) return text.includes('?', start) ? text.indexOf('?', start) + 1 : null;
      p = close + 1;
    } else {
      while (p < text.length && !':/?,'.includes(text[p])) p += 1;
    }
    if (text[p] === ':') while (p < text.length && !'/?,'.includes(text[p])) p += 1;
    if (text[p] !== ',') break;
    p += 1;
  }
  if (text[p] === '/') while (p < text.length && text[p] !== '?') p += 1;
  return text[p] === '?' ? p + 1 : null;
}

/**
 * The values of "password" and "sslpassword" in a query that begins at
 * `start`: libpq splits it at "&" only (a "#" belongs to the value) and
 * compares the keys percent-decoded ("pass%77ord" is "password").
 */
function queryValues(text: string, start: number): Range[] {
  const ranges: Range[] = [];
  for (let p = start; p <= text.length; ) {
    const amp = text.indexOf('&', p);
    const end = amp < 0 ? text.length : amp;
    const equals = text.indexOf('=', p);
    if (equals >= 0 && equals < end && SECRET_KEY.test(decodedKey(text.slice(p, equals))))
      ranges.push([equals + 1, end]);
    p = end + 1;
  }
  return ranges;
}

function uriSecrets(text: string, prefix: string): Range[] {
  const { password, hosts } = userPart(text, prefix.length);
  const query = queryStart(text, hosts);
  return [...(password ? [password] : []), ...(query === null ? [] : queryValues(text, query))];
}

/**
 * The secret values of a key=value string as libpq reads them: a value is
 * quoted ('...', a backslash taking the next character) or runs to the next
 * blank (a backslash taking the next character, a blank too). None when
 * libpq refuses the string.
 */
function keyValueSecrets(text: string): Range[] | null {
  const ranges: Range[] = [];
  const skipBlanks = (p: number) => {
    while (p < text.length && BLANK.test(text[p])) p += 1;
    return p;
  };
  let p = skipBlanks(0);
  while (p < text.length) {
    const nameStart = p;
    while (p < text.length && text[p] !== '=' && !BLANK.test(text[p])) p += 1;
    const name = text.slice(nameStart, p);
    p = skipBlanks(p);
    if (text[p] !== '=') return null;
    p = skipBlanks(p + 1);
    const valueStart = p;
    let mask = MASK;
    if (text[p] === "'") {
      for (p += 1; text[p] !== "'"; p += text[p] === '\\' ? 2 : 1) if (p >= text.length) return null;
      p += 1;
      // A quoted value may be followed by the next key at once; "****" is
      // not quoted, so a blank keeps that key apart.
      if (p < text.length && !BLANK.test(text[p])) mask += ' ';
    } else {
      while (p < text.length && !BLANK.test(text[p])) p += text[p] === '\\' ? 2 : 1;
      p = Math.min(p, text.length);
    }
    if (SECRET_KEY.test(name)) ranges.push([valueStart, p, mask]);
    p = skipBlanks(p);
  }
  return ranges;
}

/**
 * For a string libpq refuses (a mistyped one still holds its secret):
 * every value after "password =" (and so "sslpassword =") masked, quoted or
 * not, a doubled quote or an unclosed one with the rest, so no piece of a
 * mistyped password shows; and a user part after "://".
 */
function refusedSecrets(text: string): Range[] {
  const ranges: Range[] = [];
  for (const match of text.matchAll(/(password[ \t\n\v\f\r]*=[ \t\n\v\f\r]*)(?:'(?:\\.|''|[^'\\])*(?:'|$)|(?:\\.|[^ \t\n\v\f\r\\])+)/gi))
    ranges.push([match.index! + match[1].length, match.index! + match[0].length]);
  const scheme = text.indexOf('://');
  if (scheme >= 0) {
    const { password } = userPart(text, scheme + 3);
    if (password) ranges.push(password);
  }
  return ranges;
}

export function connectionLabel(connection: string): string {
  const prefix = URI_PREFIXES.find((candidate) => connection.startsWith(candidate));
  if (prefix) return masked(connection, uriSecrets(connection, prefix));
  return masked(connection, keyValueSecrets(connection) ?? refusedSecrets(connection));
}
