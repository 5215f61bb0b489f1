// The page's diagnostics log: the 500 newest records of what the page did on
// the network and elsewhere, with long texts cut and secrets in addresses
// replaced before anything is stored.
import { mapUrlsInText, replaceQueryValues } from './redact';

export type DiagnosticLevel = 'info' | 'warning' | 'error';

export interface DiagnosticRecord {
  id: string;
  timestamp: string;
  category: string;
  level: DiagnosticLevel;
  message: string;
  detail?: string;
  status?: number;
  durationMs: number;
  method: string;
  source?: string;
  url?: string;
}

export type DiagnosticEntry = Omit<DiagnosticRecord, 'id' | 'timestamp'>;

export const MAX_RECORDS = 500;
export const MAX_TEXT = 3000;
export const CAPTURE_NETWORK_INFO_KEY = 'quillmor.diagnostics.captureNetworkInfo';

const SECRET_KEYS = new Set(['access_token', 'api_key', 'apikey', 'key', 'token', 'code', 'state', 'code_verifier', 'refresh_token']);
const isSecretKey = (key: string) => SECRET_KEYS.has(key.toLowerCase()) || key.toLowerCase().startsWith('x-amz-');
const redactSecrets = (url: string) => replaceQueryValues(url, isSecretKey, '[REDACTED]');

function cut(text: string): string {
  return text.length > MAX_TEXT ? `${text.slice(0, MAX_TEXT)}...` : text;
}

function cleanText(text: string | undefined): string | undefined {
  return text === undefined ? undefined : cut(mapUrlsInText(text, redactSecrets));
}

function captureNetworkInfo(): boolean {
  try {
    return globalThis.localStorage?.getItem(CAPTURE_NETWORK_INFO_KEY) === 'true';
  } catch {
    return false;
  }
}

let records: DiagnosticRecord[] = [];
let nextId = 1;

export function recordDiagnostic(entry: DiagnosticEntry): void {
  if (entry.category === 'network' && entry.level === 'info' && !captureNetworkInfo()) return;
  const record: DiagnosticRecord = {
    ...entry,
    id: `diag-${nextId++}`,
    timestamp: new Date().toISOString(),
    message: cleanText(entry.message) as string,
    detail: cleanText(entry.detail),
    source: cleanText(entry.source),
    url: entry.url === undefined ? undefined : cut(redactSecrets(entry.url)),
  };
  records = [...records.slice(Math.max(0, records.length - MAX_RECORDS + 1)), record];
}

/** The stored records, oldest first. */
export function diagnosticRecords(): readonly DiagnosticRecord[] {
  return records;
}

export function clearDiagnostics(): void {
  records = [];
}
