// Tiles opened in the page may be stored gzip- or zlib-compressed; the map
// wants them inflated. When inflating fails the bytes are used as stored.

import { gunzipSync, unzlibSync } from 'fflate';

export function inflateIfCompressed(bytes: Uint8Array): Uint8Array {
  try {
    if (bytes[0] === 31 && bytes[1] === 139) return gunzipSync(bytes);
    if (bytes[0] === 120) return unzlibSync(bytes);
  } catch {
    // not compressed after all
  }
  return bytes;
}
