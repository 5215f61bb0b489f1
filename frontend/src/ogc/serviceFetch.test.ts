import { describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../testing/fakeShell';
import { nativeIdentifyFetch } from './wmsIdentify';
import {
  browserBytes,
  checkCoverageSize,
  COVERAGE_SIZE_PROBLEM,
  decodeBody,
  fetchCoverage,
  fetchServiceDocument,
  fetchWfsFeatures,
  WCS_METADATA_TOO_LARGE,
} from './serviceFetch';

const limitError = (n: number) => `Response exceeds the ${n}-byte download limit`;
const TIFF = [0x49, 0x49, 42, 0, 8, 0, 0, 0];

describe('size limits of the service call sites', () => {
  it.each([
    ['a coverage', 134217728, () => fetchCoverage('https://wcs.example/c'), { timeoutSecs: 120 }, COVERAGE_SIZE_PROBLEM],
    ['a coverage description', 33554432, () => fetchServiceDocument('https://wcs.example/d', { maxBytes: 33554432, wcs: true }), {}, WCS_METADATA_TOO_LARGE],
    ['an identify answer', 5242880, () => nativeIdentifyFetch('https://wms.example/i'), {}, limitError(5242880)],
  ])('send the limit of %s (%i bytes) natively and report going over it', async (_, limit, call, extra, message) => {
    const shell = installFakeShell({
      fetch_url_bytes: () => {
        throw limitError(limit);
      },
    });
    await expect(call()).rejects.toThrow(message);
    expect(shell.internals.invoke.mock.calls[0][1]).toEqual({ url: expect.any(String), maxBytes: limit, ...extra });
  });

  it('read a browser body of exactly the limit and refuse one byte more', async () => {
    const stream = (n: number) => new Response(new Uint8Array(n));
    vi.stubGlobal('fetch', vi.fn(async () => stream(64)));
    expect((await browserBytes('https://x.example/', { limit: 64 })).bytes).toHaveLength(64);
    vi.stubGlobal('fetch', vi.fn(async () => stream(65)));
    await expect(browserBytes('https://x.example/', { limit: 64 })).rejects.toThrow(limitError(64));
  });

  it.each([
    [1, 1, true],
    [4096, 4096, true],
    [0, 10, false],
    [4097, 10, false],
    [10.5, 10, false],
    [Number.NaN, 10, false],
  ])('accept a coverage of %s × %s pixels: %s', (width, height, fine) => {
    if (fine) expect(() => checkCoverageSize(width, height)).not.toThrow();
    else expect(() => checkCoverageSize(width, height)).toThrow(COVERAGE_SIZE_PROBLEM);
  });
});

describe('a coverage answer', () => {
  it('is taken when it is a TIFF, else refused with the service exception text cut to 500 characters', async () => {
    installFakeShell({ fetch_url_bytes: () => TIFF });
    await expect(fetchCoverage('https://wcs.example/c')).resolves.toHaveLength(8);
    const report = `<?xml version="1.0"?><ows:ExceptionReport xmlns:ows="http://www.opengis.net/ows/2.0"><ows:Exception><ows:ExceptionText>${'x'.repeat(600)}</ows:ExceptionText></ows:Exception></ows:ExceptionReport>`;
    installFakeShell({ fetch_url_bytes: () => [...new TextEncoder().encode(report)] });
    await expect(fetchCoverage('https://wcs.example/c')).rejects.toThrow(`The service did not return a valid GeoTIFF.: ${'x'.repeat(500)}`);
    installFakeShell({ fetch_url_bytes: () => [137, 80, 78, 71] });
    await expect(fetchCoverage('https://wcs.example/c')).rejects.toThrow(/^The service did not return a valid GeoTIFF\.$/);
  });
});

describe('WFS GetFeature', () => {
  const answer = (status: number) => ({ status, content_type: 'application/json', body: [...new TextEncoder().encode('{}')] });
  it.each([
    ['a 503 answer', [() => answer(503), () => answer(200)], 2, null],
    ['a 502 then a 504', [() => answer(502), () => answer(504)], 2, 'Request failed with status 504'],
    ['a send failure', [() => Promise.reject('Request failed: error sending request for url'), () => answer(200)], 2, null],
    ['a 500 answer', [() => answer(500)], 1, 'Request failed with status 500'],
    ['a 404 answer', [() => answer(404)], 1, 'Request failed with status 404'],
    ['a guard refusal', [() => Promise.reject('Refusing to fetch a link-local, unspecified, or multicast address')], 1, 'Refusing to fetch'],
  ])('after %s is tried %i time(s) in all', async (_, answers, calls, problem) => {
    let call = 0;
    const shell = installFakeShell({ fetch_url_response: () => answers[Math.min(call++, answers.length - 1)]() });
    const result = fetchWfsFeatures('https://wfs.example/f');
    if (problem) await expect(result).rejects.toThrow(problem);
    else await expect(result).resolves.toBe('{}');
    expect(shell.internals.invoke).toHaveBeenCalledTimes(calls);
    expect(shell.internals.invoke.mock.calls[0][1]).toEqual({ url: 'https://wfs.example/f', timeoutSecs: 30, maxBytes: 134217728 });
  });

  it.each([
    ['the content type charset', 'text/xml; charset=ISO-8859-1', [0x53, 0xe3, 0x6f], 'São'],
    ['an XML declaration', 'text/xml', [...new TextEncoder().encode('<?xml version="1.0" encoding="iso-8859-15"?><a>'), 0xa4, ...new TextEncoder().encode('</a>')], '<?xml version="1.0" encoding="iso-8859-15"?><a>€</a>'],
    ['UTF-8 by default', null, [0x53, 0xc3, 0xa3, 0x6f], 'São'],
    ['UTF-8 for an unknown charset', 'text/plain; charset=no-such-thing', [0x53, 0xc3, 0xa3, 0x6f], 'São'],
  ])('decodes a body by %s', (_, contentType, bytes, text) => {
    expect(decodeBody(Uint8Array.from(bytes), contentType)).toBe(text);
  });
});

describe('the native identify fetch', () => {
  it('answers bytes, turns a status error into an empty response and passes other errors on', async () => {
    installFakeShell({ fetch_url_bytes: () => [104, 105] });
    const ok = await nativeIdentifyFetch('https://wms.example/i');
    expect([ok.status, await ok.text()]).toEqual([200, 'hi']);
    installFakeShell({ fetch_url_bytes: () => Promise.reject('Request failed with status 404 Not Found') });
    const missing = await nativeIdentifyFetch('https://wms.example/i');
    expect([missing.status, await missing.text()]).toEqual([404, '']);
    installFakeShell({ fetch_url_bytes: () => Promise.reject('Could not resolve host: wms.example') });
    await expect(nativeIdentifyFetch('https://wms.example/i')).rejects.toBe('Could not resolve host: wms.example');
    const aborted = new AbortController();
    aborted.abort(new Error('closed'));
    await expect(nativeIdentifyFetch('https://wms.example/i', { signal: aborted.signal })).rejects.toThrow('closed');
  });
});
