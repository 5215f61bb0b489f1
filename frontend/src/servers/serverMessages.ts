// Failures of the local servers as the person should read them: a first
// start without internet is explained with what can be done instead of a
// download library's text.

const NO_CONNECTION = /could not resolve host|couldn't resolve|failed to connect|network is unreachable|connection refused|timed out|could not connect/i;

export const UV_OFFLINE =
  'The first start downloads the Python runtime (uv), and this computer has no internet connection. Connect to the internet and try again, or set QUILLMOR_UV to a uv program already on this computer.';
export const MARTIN_OFFLINE =
  'The first start downloads the Martin tile server, and this computer has no internet connection. Connect to the internet and try again, or choose "Rendered by the database", which needs no download.';

/** A server's failure for the interface; the original stays in the console. */
export function serverFailureText(text: string): string {
  if (/^Could not download uv installer:/i.test(text) && NO_CONNECTION.test(text)) {
    console.warn(text);
    return UV_OFFLINE;
  }
  if (/^Could not download Martin:/i.test(text) && NO_CONNECTION.test(text)) {
    console.warn(text);
    return MARTIN_OFFLINE;
  }
  return text;
}
