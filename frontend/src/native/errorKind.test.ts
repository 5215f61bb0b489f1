import { describe, expect, it, vi } from 'vitest';
import { ERROR_WORDS, classifyError, isGuardRefusal, statusFromNativeError, type ErrorKind } from './errorKind';
import { withTileRetry } from './tileRetry';

describe('error classification', () => {
  it.each([
    [Object.assign(new Error('x'), { name: 'AbortError' }), 'abort', 'aborted'],
    [Object.assign(new Error('x'), { name: 'TimeoutError' }), 'timeout', 'timed out'],
    [new TypeError('Failed to fetch'), 'network', 'network/TLS/CORS'],
    ['Request failed: error sending request for url (http://h/): Operation timed out after 8000 milliseconds', 'timeout', 'timed out'],
    ['Request failed: error sending request for url (http://h/): dns error: failed to lookup address information', 'network', 'network'],
    ['Request failed: error sending request for url (https://timeout.example/)', 'unknown', 'request failed'],
    ['Request failed with status 404 Not Found', 'unknown', 'request failed'],
  ])('%s is %s', (error, kind, label) => {
    expect(classifyError(error, true)).toMatchObject({ kind, label });
  });

  // Failures of the desktop's native client as the page receives them.
  it.each<[string, ErrorKind]>([
    ["Request failed: error sending request for url (http://127.0.0.1:9/layer.kml): Failed to connect to 127.0.0.1 port 9 after 1 ms: Couldn't connect to server", 'network'],
    ['Could not resolve host nowhere.invalid: Name or service not known', 'network'],
    ['Request failed: error sending request for url (https://tiles.example/): Could not resolve host: tiles.example', 'network'],
    ['Request failed: error sending request for url (https://127.0.0.1:44443/): SSL certificate problem: self-signed certificate', 'network'],
    ['Request failed: error sending request for url (http://127.0.0.1:44444/): Empty reply from server', 'network'],
    ['Request failed: error sending request for url (http://10.0.0.9/): Operation timed out after 8001 milliseconds with 0 bytes received', 'timeout'],
    ['Request failed: error sending request for url (https://10.0.0.9/): Connection timed out after 4001 milliseconds', 'timeout'],
    ['Could not resolve URL', 'unknown'],
    ['Refusing to fetch a link-local, unspecified, or multicast address', 'unknown'],
  ])('the native failure %s is %s', (message, kind) => {
    expect(classifyError(message, true).kind).toBe(kind);
  });

  it('reads each wording of its table as its own kind', () => {
    for (const kind of ['timeout', 'network'] as const) {
      for (const word of ERROR_WORDS[kind]) expect(classifyError(`Request failed: ${word.toUpperCase()}`, true).kind).toBe(kind);
    }
  });

  it('reads the status of a native error and recognises guard refusals', () => {
    expect(statusFromNativeError('Request failed with status 503 Service Unavailable')).toBe(503);
    expect(statusFromNativeError('Request failed with status 5034')).toBeNull();
    expect(isGuardRefusal('Refusing to fetch a link-local, unspecified, or multicast address')).toBe(true);
    expect(isGuardRefusal('Unsupported URL scheme: ftp')).toBe(true);
    expect(isGuardRefusal('Unsupported URL scheme: javascript')).toBe(true);
    expect(isGuardRefusal('Request failed with status 403 Forbidden')).toBe(false);
  });
});

describe('tile retry', () => {
  const failing = (message: string) => vi.fn(() => Promise.reject(message));

  it('tries a busy tile three times in all and others once', async () => {
    vi.useFakeTimers();
    try {
      const busy = failing('Request failed with status 503 Service Unavailable');
      const done = withTileRetry(busy, undefined, () => 0.5).catch((e: unknown) => e);
      await vi.runAllTimersAsync();
      expect(await done).toBe('Request failed with status 503 Service Unavailable');
      expect(busy).toHaveBeenCalledTimes(3);
      for (const message of ['Request failed with status 404 Not Found', 'Refusing to fetch a link-local, unspecified, or multicast address']) {
        const once = failing(message);
        await expect(withTileRetry(once)).rejects.toBe(message);
        expect(once).toHaveBeenCalledTimes(1);
      }
    } finally {
      vi.useRealTimers();
    }
  });

  it('passes the last error on at once when aborted while waiting', async () => {
    const controller = new AbortController();
    const busy = vi.fn(() => {
      queueMicrotask(() => controller.abort());
      return Promise.reject('Request failed with status 429 Too Many Requests');
    });
    await expect(withTileRetry(busy, controller.signal)).rejects.toBe('Request failed with status 429 Too Many Requests');
    expect(busy).toHaveBeenCalledTimes(1);
  });
});
