// Two request headers that page code puts on a request to tune only the
// level of its diagnostics record. They are read and removed before the
// request leaves the page, so no server ever sees them.
import type { DiagnosticLevel } from './diagnostics';

export const OPTIONAL_RESOURCE_HEADER = 'x-quillmor-optional-resource';
export const EXPECTED_STATUS_HEADER = 'x-quillmor-expected-status';

export interface DiagnosticMarkers {
  /** A failure or an error status is only worth an "info" record. */
  optional: boolean;
  /** Statuses that are answers like any other for this request. */
  expectedStatuses: number[];
}

/** Reads both markers from `headers` and deletes them there. */
export function takeDiagnosticMarkers(headers: Headers): DiagnosticMarkers {
  const optional = headers.has(OPTIONAL_RESOURCE_HEADER);
  const expected = headers.get(EXPECTED_STATUS_HEADER);
  headers.delete(OPTIONAL_RESOURCE_HEADER);
  headers.delete(EXPECTED_STATUS_HEADER);
  const expectedStatuses = (expected ?? '')
    .split(',')
    .map((part) => Number.parseInt(part.trim(), 10))
    .filter((status) => Number.isInteger(status));
  return { optional, expectedStatuses };
}

/** The record level of an answer (`status`) or of a failure (no status). */
export function markedLevel(markers: DiagnosticMarkers, status?: number): DiagnosticLevel {
  if (markers.optional) return 'info';
  if (status === undefined) return 'error';
  return status >= 400 && !markers.expectedStatuses.includes(status) ? 'error' : 'info';
}
