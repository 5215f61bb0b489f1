// Turns what the user typed for an XYZ layer into a tile template: a
// template as it is, else a TileJSON document or an address that leads to one.
import { isNativeShell } from '../native/bridge';
import { fetchUrlBytes, resolveUrlRedirect } from '../native/urlFetch';

export const TILE_ACCEPT = 'application/json, text/plain;q=0.9, */*;q=0.8';
const NOT_A_TILE_SOURCE = 'Enter an XYZ tile URL template or a raster TileJSON URL.';

export interface XyzSource {
  template: string;
  /** The address the user gave, when it was resolved to another one. */
  resolvedFrom?: string;
  tileSize?: number;
  minzoom?: number;
  maxzoom?: number;
  attribution?: string;
}

/** Placeholders in one spelling: "{z}", "{x}", "{y}" and "{-y}", whatever their case or encoding. */
export function normalizeXyzTemplate(address: string): string {
  return address
    .replace(/(?:\{|%7b)-y(?:\}|%7d)/gi, '{-y}')
    .replace(/(?:\{|%7b)([xyz])(?:\}|%7d)/gi, (_, name: string) => `{${name.toLowerCase()}}`);
}

export function isXyzTemplate(address: string): boolean {
  return address.includes('{z}') && address.includes('{x}') && (address.includes('{y}') || address.includes('{-y}'));
}

const isHttp = (text: string) => /^https?:\/\//i.test(text);

/** A raster TileJSON document or a bare tile address, as text; null when it is neither. */
export function parseTileSource(text: string): XyzSource | null {
  const trimmed = text.trim();
  if (isHttp(trimmed)) {
    const template = normalizeXyzTemplate(trimmed);
    return isXyzTemplate(template) ? { template } : null;
  }
  let value: unknown;
  try {
    value = JSON.parse(trimmed);
  } catch {
    return null;
  }
  if (typeof value === 'string') return parseTileSource(value);
  const doc = value as { tiles?: unknown; tileSize?: unknown; minzoom?: unknown; maxzoom?: unknown; attribution?: unknown };
  if (!doc || typeof doc !== 'object' || !Array.isArray(doc.tiles) || typeof doc.tiles[0] !== 'string') return null;
  const template = normalizeXyzTemplate(doc.tiles[0]);
  if (!isXyzTemplate(template)) return null;
  const number = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
  return {
    template,
    tileSize: number(doc.tileSize),
    minzoom: number(doc.minzoom),
    maxzoom: number(doc.maxzoom),
    attribution: typeof doc.attribution === 'string' ? doc.attribution : undefined,
  };
}

function looksLikeDocument(text: string): boolean {
  const trimmed = text.trim();
  return trimmed.startsWith('{') || trimmed.startsWith('[') || trimmed.startsWith('"') || isHttp(trimmed);
}

/** Resolves the address as the XYZ tab and project loading do. */
export async function resolveXyzAddress(
  address: string,
  fetchImpl: typeof fetch = (input, init) => fetch(input, init),
): Promise<XyzSource> {
  const normalized = normalizeXyzTemplate(address.trim());
  if (isXyzTemplate(normalized)) return { template: normalized };
  if (!isHttp(normalized)) throw new Error(NOT_A_TILE_SOURCE);

  let response: Response;
  try {
    response = await fetchImpl(normalized, { headers: { Accept: TILE_ACCEPT }, redirect: 'follow' });
  } catch (error) {
    // Only the web view's own network failure (often cross-origin rules) goes native.
    if ((error as { name?: unknown })?.name === 'AbortError' || !isNativeShell()) throw error;
    return resolveNatively(normalized);
  }
  if (!response.ok) throw new Error(`Could not load XYZ / TileJSON URL (HTTP ${response.status}).`);
  const finalUrl = normalizeXyzTemplate(response.url || normalized);
  if (isXyzTemplate(finalUrl)) return { template: finalUrl };
  if ((response.headers.get('content-type') ?? '').startsWith('image/')) throw new Error(NOT_A_TILE_SOURCE);
  const parsed = parseTileSource(await response.text());
  if (!parsed) throw new Error(NOT_A_TILE_SOURCE);
  return parsed;
}

async function resolveNatively(address: string): Promise<XyzSource> {
  try {
    const text = new TextDecoder().decode(await fetchUrlBytes(address, { context: 'XYZ TileJSON' }));
    const parsed = looksLikeDocument(text) ? parseTileSource(text) : null;
    if (parsed) return parsed;
  } catch {
    // The address may still redirect to a template.
  }
  const resolved = normalizeXyzTemplate(await resolveUrlRedirect(address, { context: 'XYZ URL resolve' }));
  return { template: resolved, resolvedFrom: address };
}
