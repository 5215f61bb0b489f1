// The label of a PostgreSQL connection string: the string with its secrets
// replaced by "****". Layers, tile addresses and projects carry the label;
// the full string stays in the page's memory.

const MASK = '****';
const SECRET_KEY = /^(ssl)?password$/i;
const URI_PREFIX = /^postgres(ql)?:\/\//;

/** "scheme://name:password@" right after the scheme: the password masked. */
function maskUserPart(text: string): string {
  return text.replace(/:\/\/([^\s/?#@:]*):([^\s/?#@]*)@/, `://$1:${MASK}@`);
}

/** A query key as libpq reads it: percent-decoded (an invalid escape stays as written). */
function decodedKey(key: string): string {
  return key.replace(/%[0-9a-f]{2}/gi, (escape) => String.fromCharCode(parseInt(escape.slice(1), 16)));
}

/**
 * The values of "password" and "sslpassword" query keys masked, the keys
 * compared after percent-decoding ("pass%77ord" is "password" to libpq).
 */
function maskQueryValues(text: string): string {
  return text.replace(/([?&])([^=&#]*)=[^&#]*/g, (whole, separator: string, key: string) =>
    SECRET_KEY.test(decodedKey(key)) ? `${separator}${key}=${MASK}` : whole);
}

/**
 * Every value after "password =" (and so "sslpassword =") masked, quoted or
 * not. A doubled quote or an unclosed one is masked with the rest, so no
 * piece of a mistyped password shows.
 */
function maskKeyValues(text: string): string {
  return text.replace(/(password\s*=\s*)(?:'(?:\\.|''|[^'\\])*(?:'|$)|\S+)/gi, `$1${MASK}`);
}

export function connectionLabel(connection: string): string {
  let url: URL | null = null;
  try {
    url = new URL(connection);
  } catch {
    url = null;
  }
  if (url && url.host) {
    if (url.password) url.password = MASK;
    const entries = [...url.searchParams];
    if (entries.some(([key]) => SECRET_KEY.test(key)))
      url.search = new URLSearchParams(entries.map(([key, value]) => [key, SECRET_KEY.test(key) ? MASK : value])).toString();
    return url.toString();
  }
  if (url) return maskQueryValues(maskUserPart(connection));
  // libpq reads a string with its URI prefix as a URI even where a URL parser
  // refuses it (several hosts with ports): its query keys hold secrets too.
  const masked = maskKeyValues(maskUserPart(connection));
  return URI_PREFIX.test(connection) ? maskQueryValues(masked) : masked;
}
