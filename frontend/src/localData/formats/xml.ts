// Reading OGC XML documents by local element names, whatever prefixes a
// service chose for its namespaces.

/** The parsed document, or an error naming what could not be read. */
export function parseXml(text: string, what: string): Document {
  const doc = new DOMParser().parseFromString(text, 'application/xml');
  if (doc.getElementsByTagName('parsererror').length > 0 || !doc.documentElement) {
    throw new Error(`The service did not return a readable ${what} document.`);
  }
  return doc;
}

export const children = (parent: Element, name: string): Element[] =>
  [...parent.children].filter((child) => child.localName === name);

export const child = (parent: Element, name: string): Element | null =>
  [...parent.children].find((c) => c.localName === name) ?? null;

/** Descendants named `name`, in document order. */
export const descendants = (parent: Element | Document, name: string): Element[] =>
  [...parent.getElementsByTagNameNS('*', name)];

export const textOf = (element: Element | null | undefined): string => element?.textContent?.trim() ?? '';

export const childText = (parent: Element, name: string): string => textOf(child(parent, name));

/** The element at a path of local names below `parent`. */
export function at(parent: Element | null, ...path: string[]): Element | null {
  let current = parent;
  for (const name of path) {
    if (!current) return null;
    current = child(current, name);
  }
  return current;
}

export const XLINK = 'http://www.w3.org/1999/xlink';

export function href(element: Element | null): string | null {
  return element?.getAttributeNS(XLINK, 'href') ?? element?.getAttribute('xlink:href') ?? null;
}

/**
 * The text of an OGC exception report (OWS ExceptionReport or WMS
 * ServiceExceptionReport), or null when the document is not one.
 */
export function exceptionText(doc: Document): string | null {
  const root = doc.documentElement;
  if (!/ExceptionReport$/.test(root.localName)) return null;
  const texts = [...descendants(root, 'ExceptionText'), ...descendants(root, 'ServiceException')]
    .map((e) => textOf(e))
    .filter(Boolean);
  return texts.join(' ') || textOf(root) || 'The service reported an error.';
}

/** The exception text of a body when it is an XML exception report, else null. */
export function exceptionTextOf(text: string): string | null {
  if (!/^\s*(<\?xml|<)/.test(text) || !/ExceptionReport/.test(text.slice(0, 2000))) return null;
  try {
    return exceptionText(new DOMParser().parseFromString(text, 'application/xml'));
  } catch {
    return null;
  }
}
