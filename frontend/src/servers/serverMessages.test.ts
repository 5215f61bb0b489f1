import { describe, expect, it } from 'vitest';
import { MARTIN_OFFLINE, serverFailureText, UV_OFFLINE } from './serverMessages';

describe('server failures as the interface shows them', () => {
  it.each([
    ['Could not download uv installer: error sending request: Could not resolve host: astral.sh', UV_OFFLINE],
    ['Could not download Martin: Could not resolve host: github.com', MARTIN_OFFLINE],
    // A download that failed otherwise keeps its own words.
    ['uv installer download failed with status 404 Not Found', 'uv installer download failed with status 404 Not Found'],
    ['Could not download Martin: disk full', 'Could not download Martin: disk full'],
    ['Quillmor sidecar exited before it was ready: exit status 1', 'Quillmor sidecar exited before it was ready: exit status 1'],
  ])('%s', (native, shown) => {
    expect(serverFailureText(native)).toBe(shown);
  });
});
