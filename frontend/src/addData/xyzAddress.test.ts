import { describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../testing/fakeShell';
import { normalizeXyzTemplate, resolveXyzAddress } from './xyzAddress';

describe('XYZ addresses', () => {
  it('normalise placeholders in any case or encoding', () => {
    expect(normalizeXyzTemplate('https://t/%7BZ%7D/{X}/%7b-Y%7d.png')).toBe('https://t/{z}/{x}/{-y}.png');
  });

  it('use a template as it is, without fetching it', async () => {
    const fetchMock = vi.fn();
    expect(await resolveXyzAddress('https://t/%7Bz%7D/%7Bx%7D/%7By%7D.png', fetchMock)).toEqual({ template: 'https://t/{z}/{x}/{y}.png' });
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('read a raster TileJSON document, and refuse an image or a failed answer', async () => {
    const doc = { tiles: ['https://t/{z}/{x}/{y}.png'], tileSize: 512, maxzoom: 12 };
    const ok = vi.fn(async () => new Response(JSON.stringify(doc), { headers: { 'content-type': 'application/json' } }));
    expect(await resolveXyzAddress('https://t/tiles.json', ok)).toEqual({ template: doc.tiles[0], tileSize: 512, maxzoom: 12, minzoom: undefined, attribution: undefined });
    expect(ok).toHaveBeenCalledWith('https://t/tiles.json', expect.objectContaining({ headers: { Accept: 'application/json, text/plain;q=0.9, */*;q=0.8' } }));
    const image = vi.fn(async () => new Response('PNG', { headers: { 'content-type': 'image/png' } }));
    await expect(resolveXyzAddress('https://t/a.png', image)).rejects.toThrow('Enter an XYZ tile URL template or a raster TileJSON URL.');
    const missing = vi.fn(async () => new Response('', { status: 404 }));
    await expect(resolveXyzAddress('https://t/x', missing)).rejects.toThrow('Could not load XYZ / TileJSON URL (HTTP 404).');
  });

  it('go native only when the page fetch fails for network reasons', async () => {
    const shell = installFakeShell({
      fetch_url_bytes: () => Promise.reject('Request failed with status 403 Forbidden'),
      resolve_url_redirect: () => 'https://cdn/%7Bz%7D/%7Bx%7D/%7By%7D',
    });
    const blocked = vi.fn(() => Promise.reject(new TypeError('Failed to fetch')));
    expect(await resolveXyzAddress('https://short.example/abc', blocked)).toEqual({
      template: 'https://cdn/{z}/{x}/{y}',
      resolvedFrom: 'https://short.example/abc',
    });
    expect(shell.internals.invoke.mock.calls.map(([command]) => command)).toEqual(['fetch_url_bytes', 'resolve_url_redirect']);

    const aborted = vi.fn(() => Promise.reject(Object.assign(new Error('stop'), { name: 'AbortError' })));
    await expect(resolveXyzAddress('https://short.example/abc', aborted)).rejects.toThrow('stop');
    expect(shell.internals.invoke).toHaveBeenCalledTimes(2);
  });
});
