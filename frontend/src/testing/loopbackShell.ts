// A stand-in for the shell whose URL-fetch commands reach real loopback
// services: the page modules above them run unchanged against a real peer.
// Failures read as the native commands word them.
import { installFakeShell } from './fakeShell';

interface FetchArgs {
  url: string;
  maxBytes?: number;
}

async function fetched(args: unknown) {
  const { url, maxBytes } = args as FetchArgs;
  const response = await fetch(url);
  const body = new Uint8Array(await response.arrayBuffer());
  if (maxBytes !== undefined && body.length > maxBytes) throw `Response exceeds the ${maxBytes}-byte download limit`;
  return { response, body };
}

export function installLoopbackShell() {
  return installFakeShell({
    fetch_url_bytes: async (args) => {
      const { response, body } = await fetched(args);
      if (!response.ok) throw `Request failed with status ${response.status} ${response.statusText}`;
      return body;
    },
    fetch_url_response: async (args) => {
      const { response, body } = await fetched(args);
      return { status: response.status, content_type: response.headers.get('content-type'), body };
    },
  });
}

/** The loopback OGC server: MapServer under /mapserv, the recorded catalogue under /csw. */
export const OGC_BASE = process.env.QUILLMOR_OGC_URL ?? 'http://127.0.0.1:8790';
