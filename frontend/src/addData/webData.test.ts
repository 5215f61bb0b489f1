import { afterEach, describe, expect, it } from 'vitest';
import { addLayerProblem } from './webData';

describe('a failed request in an Add data tab', () => {
  afterEach(() => {
    delete (window as { __QUILLMOR_INTERNALS__?: unknown }).__QUILLMOR_INTERNALS__;
  });

  it('speaks of CORS and the desktop app only in a browser', () => {
    const failure = new TypeError('Failed to fetch');
    expect(addLayerProblem(failure)).toMatch(/blocked by CORS, so try the desktop app\.$/);
    (window as { __QUILLMOR_INTERNALS__?: unknown }).__QUILLMOR_INTERNALS__ = {};
    expect(addLayerProblem(failure)).toBe(
      'Could not reach the service. Check that the host is reachable and that its TLS certificate, firewall, and proxy settings allow the request.',
    );
  });
});
