// Standard base64 (RFC 4648, padded) for request and answer bodies that
// travel to and from native commands as text.

const BLOCK = 32768;

/** Encodes in blocks of 32768 bytes, so no call gets a huge argument list. */
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let start = 0; start < bytes.length; start += BLOCK)
    binary += String.fromCharCode(...bytes.subarray(start, start + BLOCK));
  return btoa(binary);
}

export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
