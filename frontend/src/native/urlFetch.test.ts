import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeShell } from '../testing/fakeShell';
import { CAPTURE_NETWORK_INFO_KEY, clearDiagnostics, diagnosticRecords, recordDiagnostic } from './diagnostics';
import { redactText, redactUrl } from './redact';
import { fetchUrlBytes, fetchUrlResponse, resolveUrlRedirect } from './urlFetch';

beforeEach(() => clearDiagnostics());
afterEach(() => localStorage.clear());

describe('redaction', () => {
  it('drops user information and credential-like query values from recorded addresses', () => {
    expect(redactUrl('https://me:pw@tiles.example/a?API_KEY=1&x=2&X-Amz-Signature=s&sub-scription_key=k#f')).toBe(
      'https://tiles.example/a?API_KEY=[redacted]&x=2&X-Amz-Signature=[redacted]&sub-scription_key=[redacted]#f',
    );
  });

  it('marks user parts and redacts addresses inside error texts', () => {
    expect(redactText('Request failed: error sending request for url (https://bob:pw@h.example/t?token=abc&z=1): x')).toBe(
      'Request failed: error sending request for url (https://[credentials]@h.example/t?token=[redacted]&z=1): x',
    );
  });
});

describe('the diagnostics log', () => {
  it('keeps network info records only while capture is switched on', () => {
    const entry = { category: 'network', level: 'info' as const, message: 'GET x', durationMs: 1, method: 'GET' };
    recordDiagnostic(entry);
    expect(diagnosticRecords()).toHaveLength(0);
    localStorage.setItem(CAPTURE_NETWORK_INFO_KEY, 'true');
    recordDiagnostic(entry);
    expect(diagnosticRecords()).toHaveLength(1);
  });

  it('keeps the 500 newest records, cuts long texts and replaces secret values', () => {
    for (let i = 0; i < 503; i += 1)
      recordDiagnostic({ category: 'app', level: 'warning', message: `m${i}`, durationMs: 0, method: 'GET' });
    const records = diagnosticRecords();
    expect(records).toHaveLength(500);
    expect(records[0].message).toBe('m3');
    recordDiagnostic({
      category: 'network',
      level: 'error',
      message: 'see https://h.example/cb?code=c1&state=s1&keep=1',
      detail: 'x'.repeat(3001),
      url: 'https://h.example/?refresh_token=r&ok=1',
      durationMs: 0,
      method: 'GET',
    });
    const last = diagnosticRecords().at(-1)!;
    expect(last.message).toBe('see https://h.example/cb?code=[REDACTED]&state=[REDACTED]&keep=1');
    expect(last.detail).toBe(`${'x'.repeat(3000)}...`);
    expect(last.url).toBe('https://h.example/?refresh_token=[REDACTED]&ok=1');
  });
});

describe('the URL-fetch wrappers', () => {
  it('send only the options given and hand back bytes, responses and addresses', async () => {
    const shell = installFakeShell({
      fetch_url_bytes: () => [1, 2, 255],
      fetch_url_response: () => ({ status: 404, content_type: null, body: [104, 105] }),
      resolve_url_redirect: () => 'https://t.example/{z}/{x}/{y}',
    });
    localStorage.setItem(CAPTURE_NETWORK_INFO_KEY, 'true');
    expect(await fetchUrlBytes('https://a.example/x', { context: 'WCS GetCoverage', maxBytes: 10 })).toEqual(
      new Uint8Array([1, 2, 255]),
    );
    expect(shell.internals.invoke).toHaveBeenLastCalledWith('fetch_url_bytes', { url: 'https://a.example/x', maxBytes: 10 }, undefined);
    expect(await fetchUrlResponse('https://a.example/y')).toEqual({ status: 404, contentType: null, body: new Uint8Array([104, 105]) });
    expect(await resolveUrlRedirect('https://a.example/z', { timeoutSecs: 3 })).toBe('https://t.example/{z}/{x}/{y}');
    expect(shell.internals.invoke).toHaveBeenLastCalledWith('resolve_url_redirect', { url: 'https://a.example/z' }, undefined);
    expect(diagnosticRecords()[0]).toMatchObject({
      level: 'info',
      message: 'GET fetch_url_bytes',
      source: 'native fetch_url_bytes — WCS GetCoverage',
      method: 'GET',
    });
  });

  it('hand back a raw body, as the shell answers it, as its bytes', async () => {
    installFakeShell({ fetch_url_bytes: () => new Uint8Array([0, 7, 255]).buffer });
    expect(await fetchUrlBytes('https://a.example/raw')).toEqual(new Uint8Array([0, 7, 255]));
  });

  it('record a failure with its kind, hint and redacted text, and pass the error on', async () => {
    const text = 'Request failed: error sending request for url (https://u:p@h.example/?token=t): Connection refused';
    installFakeShell({ fetch_url_bytes: () => Promise.reject(text) });
    await expect(fetchUrlBytes('https://u:p@h.example/?token=t')).rejects.toBe(text);
    const record = diagnosticRecords()[0];
    expect(record).toMatchObject({ level: 'error', message: 'GET fetch_url_bytes failed (network)', url: 'https://h.example/?token=[REDACTED]' });
    expect(record.detail).toMatch(/^The request could not be completed\..*\n\nRequest failed: .*https:\/\/\[credentials\]@h\.example\/\?token=\[REDACTED\]/s);
  });
});
