// Integers beyond 2^53 have no exact JavaScript number. Every reader keeps
// them exact the same way: as their decimal digits in a string, while every
// integer that a number holds exactly stays a number.

/** An integer property value: a number while it is exact, its decimal digits otherwise. */
export function exactInteger(value: bigint): number | string {
  const number = Number(value);
  return Number.isSafeInteger(number) ? number : value.toString();
}

/** The integer written in `digits` (an optional sign and decimal digits) as a property value. */
export function exactIntegerText(digits: string): number | string {
  return exactInteger(BigInt(digits));
}

/**
 * A real number from its text as GDAL writes one: decimal, or "inf", "-inf"
 * ("infinity" too) for the infinities, which Number() does not read. NaN for
 * anything else.
 */
export function realNumber(text: string): number {
  const infinite = /^\s*([+-]?)inf(?:inity)?\s*$/i.exec(text);
  if (infinite) return infinite[1] === '-' ? -Infinity : Infinity;
  return Number(text);
}

const LONG_INTEGER = /\d{16}/;

function isDigit(code: number): boolean {
  return code >= 48 && code <= 57;
}

/**
 * JSON.parse, except that integer literals too large for an exact number come
 * back as strings of their digits. Texts without a run of 16 digits (nearly
 * all) are parsed as they are.
 */
export function parseJsonExact(text: string): unknown {
  if (!LONG_INTEGER.test(text)) return JSON.parse(text);
  const parts: string[] = [];
  let copied = 0;
  let at = 0;
  while (at < text.length) {
    const code = text.charCodeAt(at);
    if (code === 34) {
      // Skip a string, with its escapes.
      at++;
      while (at < text.length && text.charCodeAt(at) !== 34) at += text.charCodeAt(at) === 92 ? 2 : 1;
      at++;
    } else if (code === 45 || isDigit(code)) {
      const start = at;
      at++;
      while (at < text.length && isDigit(text.charCodeAt(at))) at++;
      const next = text[at];
      const integer = next !== '.' && next !== 'e' && next !== 'E';
      const literal = text.slice(start, at);
      if (integer && /^-?\d{16,}$/.test(literal) && typeof exactIntegerText(literal) === 'string') {
        parts.push(text.slice(copied, start), `"${literal}"`);
        copied = at;
      }
      while (at < text.length && /[\d.eE+-]/.test(text[at])) at++;
    } else {
      at++;
    }
  }
  parts.push(text.slice(copied));
  return JSON.parse(parts.join(''));
}
