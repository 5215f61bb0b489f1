// OAuth token requests (share server, ArcGIS portals): form posts without
// cookies that never follow a redirect, give up after 30 seconds, and read at
// most 64 KiB of JSON.

import { isNativeShell } from '../native/bridge';
import { waitForDesktopSetup } from './desktopSetup';

const TIMEOUT_MS = 30_000;
const MAX_BODY = 65_536;

export interface TokenAnswer {
  status: number;
  ok: boolean;
  /** The JSON body, or null when it was too long or not JSON. */
  body: Record<string, unknown> | null;
}

async function readCapped(response: Response): Promise<string | null> {
  const reader = response.body?.getReader();
  if (!reader) return '';
  const chunks: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.length;
    if (size > MAX_BODY) {
      await reader.cancel();
      return null;
    }
    chunks.push(value);
  }
  const all = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    all.set(chunk, at);
    at += chunk.length;
  }
  return new TextDecoder().decode(all);
}

/** Posts the form; a failed request (network, time-out) throws. */
export async function postTokenForm(url: string, form: Record<string, string>): Promise<TokenAnswer> {
  if (isNativeShell()) await waitForDesktopSetup();
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), TIMEOUT_MS);
  try {
    const response = await fetch(url, {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams(form).toString(),
      redirect: 'manual',
      credentials: 'omit',
      cache: 'no-store',
      signal: controller.signal,
    });
    // A redirect is never followed: it counts as a failed answer.
    if (response.type === 'opaqueredirect') return { status: 302, ok: false, body: null };
    const text = await readCapped(response);
    let body: Record<string, unknown> | null = null;
    if (text !== null) {
      try {
        const parsed: unknown = JSON.parse(text);
        if (parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed)) body = parsed as Record<string, unknown>;
      } catch {
        body = null;
      }
    }
    const redirect = response.status >= 300 && response.status < 400;
    return { status: response.status, ok: response.ok && !redirect, body };
  } finally {
    clearTimeout(timer);
  }
}
