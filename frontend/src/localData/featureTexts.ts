// The text of each feature of a GeoJSON file, as the file spells it: a save
// writes the features nobody changed back with these very characters, so a
// member keeps its spelling (1.0, 1e400) and its type.

const WHITESPACE = new Set([' ', '\t', '\n', '\r']);
const VALUE_ENDS = new Set([...WHITESPACE, ',', ']', '}']);

/** A scanner over JSON text that skips whole values; null marks text that is not JSON. */
class Scanner {
  at = 0;
  constructor(private readonly text: string) {}

  space(): void {
    while (WHITESPACE.has(this.text[this.at])) this.at += 1;
  }

  take(character: string): boolean {
    this.space();
    if (this.text[this.at] !== character) return false;
    this.at += 1;
    return true;
  }

  /** A string's value, the scanner past it; null when none starts here. */
  string(): string | null {
    this.space();
    const start = this.at;
    if (this.text[start] !== '"') return null;
    let at = start + 1;
    while (at < this.text.length && this.text[at] !== '"') at += this.text[at] === '\\' ? 2 : 1;
    if (at >= this.text.length) return null;
    this.at = at + 1;
    return JSON.parse(this.text.slice(start, this.at)) as string;
  }

  /** Skips one value; false when none starts here. */
  value(): boolean {
    this.space();
    const first = this.text[this.at];
    if (first === '"') return this.string() !== null;
    if (first === '{' || first === '[') {
      const close = first === '{' ? '}' : ']';
      this.at += 1;
      if (this.take(close)) return true;
      do {
        if (first === '{' && (this.string() === null || !this.take(':'))) return false;
        if (!this.value()) return false;
      } while (this.take(','));
      return this.take(close);
    }
    const start = this.at;
    while (this.at < this.text.length && !VALUE_ENDS.has(this.text[this.at])) this.at += 1;
    return this.at > start;
  }
}

/**
 * The text of each element of the top-level "features" array of a JSON
 * object (the last such member, as JSON.parse reads it); null when the text
 * is no such object.
 */
export function featureTexts(text: string): string[] | null {
  const scan = new Scanner(text);
  let found: string[] | null = null;
  if (!scan.take('{')) return null;
  if (scan.take('}')) return null;
  do {
    const key = scan.string();
    if (key === null || !scan.take(':')) return null;
    scan.space();
    if (key === 'features' && scan.take('[')) {
      const items: string[] = [];
      if (!scan.take(']')) {
        do {
          scan.space();
          const start = scan.at;
          if (!scan.value()) return null;
          items.push(text.slice(start, scan.at));
        } while (scan.take(','));
        if (!scan.take(']')) return null;
      }
      found = items;
    } else if (!scan.value()) {
      return null;
    }
  } while (scan.take(','));
  return scan.take('}') ? found : null;
}
