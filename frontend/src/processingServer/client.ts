// The processing server's client: one fixed address, the run's token in a
// request header, JSON requests and answers, and one way of turning
// failures into the messages the page shows.
import type { FeatureCollection } from 'geojson';

export const LOCAL_SIDECAR_URL = 'http://127.0.0.1:8765';
const APP_SCHEME = 'quillmor:';
const APP_HOST = 'localhost';

/**
 * The base address for a page at `location`. A page served from an ordinary
 * web origin (not the application's own, not the development server on
 * port 5173) reaches the server through its own origin's "/sidecar" path;
 * everywhere else, the desktop shell included, the loopback address.
 */
export function sidecarBaseFor(location: { protocol: string; host: string; hostname: string; port: string; origin: string } | null): string {
  if (!location) return LOCAL_SIDECAR_URL;
  const web = location.protocol === 'http:' || location.protocol === 'https:';
  const own = location.protocol === APP_SCHEME || location.hostname === APP_HOST || location.host === APP_HOST;
  if (web && !own && location.port !== '5173') return `${location.origin}/sidecar`;
  return LOCAL_SIDECAR_URL;
}

const BASE = sidecarBaseFor(typeof window !== 'undefined' && window.location ? window.location : null);

export function sidecarBaseUrl(): string {
  return BASE;
}

let token: string | null = null;
let installedFetch: typeof fetch | null = null;

/** The token the running server accepts; null after a stop. */
export function setSidecarAuthToken(value: string | null): void {
  token = value && value.trim() ? value.trim() : null;
}

export function setSidecarFetch(replacement: typeof fetch | null): void {
  installedFetch = replacement;
}

/** A marker for the network diagnostics; it never goes on the wire. */
const EXPECTED_STATUS_HEADER = 'x-quillmor-expected-status';

function send(url: string, init: RequestInit = {}): Promise<Response> {
  const run = installedFetch ?? fetch;
  const headers = new Headers(init.headers);
  headers.delete(EXPECTED_STATUS_HEADER);
  if (token) headers.set('X-Quillmor-Token', token);
  return run(url, { ...init, headers });
}

export function unreachableError(base: string, failure: unknown): Error {
  console.debug('Quillmor sidecar unreachable:', failure);
  return new Error(`Could not connect to the Quillmor sidecar at ${base}. Start the sidecar to run processing tools.`);
}

async function bodyJson(response: Response): Promise<unknown> {
  try {
    return JSON.parse(await response.text());
  } catch {
    return null;
  }
}

/** The message of a non-success answer: the body's `detail`, else the fallback with the status. */
export function errorTextOf(body: unknown, status: number, fallback: string): string {
  if (typeof body === 'object' && body !== null && !Array.isArray(body) && 'detail' in body) {
    const detail = (body as { detail: unknown }).detail;
    if (typeof detail === 'string') return detail;
    if (detail !== null && detail !== undefined && detail !== '') {
      const text = JSON.stringify(detail);
      if (text && text !== '{}' && text !== '[]') return text;
    }
  }
  return `${fallback}: HTTP ${status}`;
}

async function errorFrom(response: Response, fallback: string): Promise<Error> {
  return new Error(errorTextOf(await bodyJson(response), response.status, fallback));
}

interface Call {
  method?: 'GET' | 'POST';
  path: string;
  body?: unknown;
  /** Non-success: the error-text rule with this fallback. */
  fallback: string;
  /** Non-success: this text and the status, whatever the body says. */
  statusOnly?: boolean;
  /** A failure to get any answer becomes the unreachable error. */
  unreachable: boolean;
}

async function request(call: Call, base: string): Promise<Response> {
  const init: RequestInit = { method: call.method ?? (call.body === undefined ? 'GET' : 'POST') };
  if (call.body instanceof FormData) init.body = call.body;
  else if (call.body !== undefined) {
    init.body = JSON.stringify(call.body);
    init.headers = { 'content-type': 'application/json' };
  }
  let response: Response;
  try {
    response = await send(`${base}${call.path}`, init);
  } catch (failure) {
    throw call.unreachable ? unreachableError(base, failure) : failure;
  }
  if (!response.ok) {
    if (call.statusOnly) throw new Error(`${call.fallback}: HTTP ${response.status}`);
    throw await errorFrom(response, call.fallback);
  }
  return response;
}

async function json<T>(call: Call, base: string): Promise<T> {
  return (await (await request(call, base)).json()) as T;
}

const seg = encodeURIComponent;

// Answers whose fields the page reads.
export interface ServiceStatus {
  available: boolean;
  message: string;
  auth_methods?: string[];
  installing?: boolean;
  max_pixels?: { slic: number; felzenszwalb: number };
}
export interface Job {
  id: string;
  status: string;
  error?: string | null;
  result?: unknown;
  /** From 0 to 1, where the server reports it. */
  progress?: number;
}
export interface Algorithm {
  id: string;
  family?: string;
  tool?: string;
  name?: string;
  description?: string;
  parameters?: AlgorithmParameter[];
  overlay?: boolean;
}
export interface AlgorithmParameter {
  name: string;
  label?: string;
  type?: string;
  default?: unknown;
  min?: number;
  max?: number;
  /** The values a "choice" parameter takes. */
  choices?: string[];
}
export interface PostgisTableInfo {
  schema: string;
  table: string;
  geometry_column: string;
  geometry_type: string;
  srid: number;
  primary_key: string | null;
}
export interface TableRead {
  schema: string;
  table: string;
  primary_key: string | null;
  geometry_column: string;
  srid: number;
  feature_count: number;
  geojson: FeatureCollection;
  /** PostGIS: each row's version by key, for the save's check that nobody changed it since. */
  row_versions?: Record<string, string>;
  [field: string]: unknown;
}
export interface WriteResult {
  inserted: number;
  updated: number;
  deleted: number;
  skipped_fields?: string[];
}

// The two probes never fail.
export async function checkSidecarHealth(base = BASE): Promise<unknown> {
  try {
    const response = await send(`${base}/health`);
    return response.ok ? await response.json() : null;
  } catch {
    return null;
  }
}

export async function fetchSidecarAlgorithms(base = BASE): Promise<Algorithm[]> {
  try {
    const response = await send(`${base}/algorithms`);
    if (!response.ok) return [];
    const body = (await response.json()) as { algorithms?: Algorithm[] };
    return Array.isArray(body?.algorithms) ? body.algorithms : [];
  } catch {
    return [];
  }
}

const status = (path: string, fallback: string, statusOnly = true) => (base = BASE) =>
  json<ServiceStatus>({ path, fallback, statusOnly, unreachable: true }, base);

export const fetchWhiteboxStatus = status('/whitebox/status', 'Whitebox status failed');
export const fetchConversionStatus = status('/conversion/status', 'Conversion status failed');
export const fetchRasterStatus = status('/raster/status', 'Raster status failed');
export const fetchPointCloudStatus = status('/pointcloud/status', 'Point cloud status failed');
export const fetchVectorStatus = status('/vector/status', 'Vector status failed');
export const fetchPostgisStatus = status('/postgis/status', 'Could not check PostGIS runtime', false);
export const fetchMlStatus = status('/ml/status', 'Segmentation status failed');
export const fetchSqlStatus = status('/sql/status', 'SQL status failed');
export const fetchObiaNativeStatus = status('/obia/status', 'OBIA status failed');

// Whitebox tools.
export async function fetchWhiteboxTools(base = BASE): Promise<unknown[]> {
  const body = await json<{ tools?: unknown[] }>({ path: '/whitebox/tools', fallback: 'Could not load Whitebox tools', unreachable: true }, base);
  return Array.isArray(body.tools) ? body.tools : [];
}
export const fetchWhiteboxTool = (id: string, base = BASE) =>
  json<unknown>({ path: `/whitebox/tools/${seg(id)}`, fallback: 'Could not load Whitebox tool', unreachable: false }, base);
export const runWhiteboxTool = (run: unknown, base = BASE) =>
  json<Job>({ path: '/whitebox/run', body: run, fallback: 'Could not start Whitebox tool', unreachable: false }, base);
export const fetchWhiteboxJob = (id: string, base = BASE) =>
  json<Job>({ path: `/whitebox/jobs/${seg(id)}`, fallback: 'Could not load Whitebox job', unreachable: false }, base);
export const fetchWhiteboxJsonOutput = (path: string, base = BASE) =>
  json<unknown>({ path: `/whitebox/output?path=${seg(path)}`, fallback: 'Could not load Whitebox output', unreachable: false }, base);

// Conversions: each starts a job.
const conversion = (path: string) => (jobRequest: unknown, base = BASE) =>
  json<Job>({ path, body: jobRequest, fallback: 'Could not start conversion', unreachable: true }, base);
export const runVectorToVector = conversion('/conversion/vector-to-vector');
export const runVectorLayers = conversion('/conversion/vector-layers');
export const runVectorToGeoParquet = conversion('/conversion/vector-to-geoparquet');
export const runVectorToFlatGeobuf = conversion('/conversion/vector-to-flatgeobuf');
export const runVectorToShapefile = conversion('/conversion/vector-to-shapefile');
export const runVectorToGeoPackage = conversion('/conversion/vector-to-geopackage');
export const runCsvToGeoParquet = conversion('/conversion/csv-to-geoparquet');
export const runVectorToPmtiles = conversion('/conversion/vector-to-pmtiles');
export const runRasterToCog = conversion('/conversion/raster-to-cog');
export const fetchConversionJob = (id: string, base = BASE) =>
  json<Job>({ path: `/conversion/jobs/${seg(id)}`, fallback: 'Could not load conversion job', unreachable: true }, base);
/** Asks the server to stop a conversion job; answers the job as it then stands. */
export const cancelConversionJob = (id: string, base = BASE) =>
  json<Job>({ path: `/conversion/jobs/${seg(id)}/cancel`, method: 'POST', fallback: 'Could not cancel conversion', unreachable: true }, base);
/** One of a finished conversion job's files. */
export async function fetchConversionFile(id: string, name: string, base = BASE): Promise<ArrayBuffer> {
  const response = await request(
    { path: `/conversion/jobs/${seg(id)}/files/${seg(name)}`, fallback: `Could not download ${name}`, unreachable: true },
    base,
  );
  return response.arrayBuffer();
}
export const runRasterTool = conversion('/raster/run');
export const runPointCloudApplyLabels = conversion('/pointcloud/apply-labels');

// Vector tools.
export const runVectorTool = <T = { geojson: FeatureCollection; feature_count: number; note?: string }>(
  run: unknown,
  base = BASE,
) =>
  json<T>({ path: '/vector/run', body: run, fallback: 'Could not run vector tool', unreachable: true }, base);
/** Of a feature saved to a delimited table: the raw line it stands for, its changed values, whether it moved. */
export interface TableLineEdit {
  record: string;
  changed: string[];
  geometry: boolean;
}

/** What the save sends beside the features: of a delimited table, its lines; the stamp of the file as the layer read it. */
export interface SourceWriteExtras {
  records?: (TableLineEdit | null)[] | null;
  stamp?: Record<string, [number, number] | null>;
  layer?: string;
}

/** The save's answer: the features written, the lines it wrote for them (of a table) and the file's stamp after it. */
export interface SourceWriteAnswer {
  feature_count: number;
  records?: unknown[];
  stamp?: Record<string, [number, number] | null>;
}

/**
 * `records`, of a delimited table, names for each feature the table line it
 * stands for (null: none) and what changed: the server rewrites only changed
 * lines. With `stamp`, the server refuses when the file is no longer as the
 * layer read it. `layer` is the table the features were read from, of a file
 * that holds several.
 */
export async function writeVectorToSource(
  path: string,
  geojson: FeatureCollection,
  base = BASE,
  { records, stamp, layer }: SourceWriteExtras = {},
): Promise<SourceWriteAnswer> {
  return json<SourceWriteAnswer>(
    {
      path: '/vector/write',
      body: { path, geojson, ...(records ? { records } : {}), ...(stamp ? { stamp } : {}), ...(layer ? { layer } : {}) },
      fallback: 'Could not save edits to source',
      unreachable: true,
    },
    base,
  );
}

// PostGIS tables.
export async function listPostgisTables(connection: string, base = BASE): Promise<PostgisTableInfo[]> {
  const body = await json<{ tables: PostgisTableInfo[] }>(
    { path: '/postgis/tables', body: { connection }, fallback: 'Could not list PostGIS tables', unreachable: true },
    base,
  );
  return body.tables;
}
export const readPostgisTable = (read: unknown, base = BASE) =>
  json<TableRead>({ path: '/postgis/read', body: read, fallback: 'Could not read PostGIS table', unreachable: true }, base);
export const writePostgisTable = (write: unknown, base = BASE) =>
  json<WriteResult>({ path: '/postgis/write', body: write, fallback: 'Could not save edits to PostGIS', unreachable: true }, base);

// SQL Server: one request routine for every operation.
export class MssqlSessionExpiredError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'MssqlSessionExpiredError';
  }
}
export class MssqlWriteRejectedError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'MssqlWriteRejectedError';
  }
}

export async function mssqlRequest(operation: string, body: unknown, fallback: string, base = BASE): Promise<Response> {
  let response: Response;
  try {
    response = await send(`${base}/mssql/${operation}`, {
      method: 'POST',
      body: JSON.stringify(body),
      headers: { 'content-type': 'application/json', [EXPECTED_STATUS_HEADER]: '410' },
    });
  } catch (failure) {
    throw unreachableError(base, failure);
  }
  if (response.ok) return response;
  const answer = await bodyJson(response);
  if (response.status === 410)
    throw new MssqlSessionExpiredError(errorTextOf(answer, response.status, 'SQL Server session expired'));
  const message = errorTextOf(answer, response.status, fallback);
  const rolledBack = typeof answer === 'object' && answer !== null && (answer as { rolled_back?: unknown }).rolled_back === true;
  throw rolledBack ? new MssqlWriteRejectedError(message) : new Error(message);
}

export const fetchMssqlStatus = status('/mssql/status', 'Could not check SQL Server runtime', false);
export async function connectMssql(connect: unknown, base = BASE): Promise<string> {
  const response = await mssqlRequest('connect', connect, 'Could not connect to SQL Server', base);
  return ((await response.json()) as { session_id: string }).session_id;
}
export async function disconnectMssql(sessionId: string, base = BASE): Promise<void> {
  await mssqlRequest('disconnect', { session_id: sessionId }, 'Could not disconnect from SQL Server', base);
}
export async function listMssqlTables(sessionId: string, base = BASE): Promise<unknown[]> {
  const response = await mssqlRequest('tables', { session_id: sessionId }, 'Could not list SQL Server tables', base);
  return ((await response.json()) as { tables: unknown[] }).tables;
}
export async function readMssqlTable(read: unknown, base = BASE): Promise<TableRead> {
  return (await (await mssqlRequest('read', read, 'Could not read SQL Server table', base)).json()) as TableRead;
}
export async function writeMssqlTable(write: unknown, base = BASE): Promise<WriteResult> {
  return (await (await mssqlRequest('write', write, 'Could not save edits to SQL Server', base)).json()) as WriteResult;
}

// Segmentation, spatial SQL and object-based image analysis.
export interface SegmentRequest {
  file: Blob;
  fileName: string;
  modelVersion?: string;
  outputFormat?: string;
  minSize?: number;
  maxSize?: number;
  prompt?: string;
  confidenceThreshold?: number;
  pointCoords?: unknown;
  pointLabels?: unknown;
  boxes?: unknown;
  pointCrs?: string;
}
export function segmentForm(mode: string, r: SegmentRequest): FormData {
  const form = new FormData();
  form.append('file', r.file, r.fileName);
  form.append('model_version', r.modelVersion ?? 'sam3');
  form.append('output_format', r.outputFormat ?? 'geojson');
  if (r.minSize !== undefined) form.append('min_size', String(r.minSize));
  if (r.maxSize !== undefined) form.append('max_size', String(r.maxSize));
  if (mode === 'text') {
    form.append('prompt', r.prompt ?? '');
    if (r.confidenceThreshold !== undefined) form.append('confidence_threshold', String(r.confidenceThreshold));
  }
  if (mode === 'predict') {
    if (r.pointCoords !== undefined) form.append('point_coords', JSON.stringify(r.pointCoords));
    if (r.pointLabels !== undefined) form.append('point_labels', JSON.stringify(r.pointLabels));
    if (r.boxes !== undefined) form.append('boxes', JSON.stringify(r.boxes));
    if (r.pointCrs !== undefined) form.append('point_crs', r.pointCrs);
  }
  return form;
}
export const mlSegment = (mode: string, r: SegmentRequest, base = BASE) =>
  json<unknown>({ path: `/ml/segment/${seg(mode)}`, body: segmentForm(mode, r), fallback: 'Could not run segmentation', unreachable: true }, base);
export const runSedonaSql = (run: unknown, base = BASE) =>
  json<unknown>({ path: '/sql/run', body: run, fallback: 'Could not run spatial SQL', unreachable: true }, base);
export const startObiaNativeSegment = (run: unknown, base = BASE) =>
  json<Job>({ path: '/obia/segment', body: run, fallback: 'Could not start the OBIA job', unreachable: true }, base);
export const startObiaNativeMeasure = (
  run: { segmentation: unknown; options: unknown; segment_job_id: string },
  base = BASE,
) => json<Job>({ path: '/obia/measure', body: run, fallback: 'Could not start the OBIA job', unreachable: true }, base);
/** A segmentation job as it stands. */
export const fetchObiaNativeJob = (id: string, base = BASE) =>
  json<Job>({ path: `/obia/jobs/${seg(id)}`, fallback: 'Could not load the OBIA job', unreachable: true }, base);
export async function cancelObiaNativeJob(id: string, base = BASE): Promise<void> {
  try {
    await send(`${base}/obia/jobs/${seg(id)}/cancel`, { method: 'POST' });
  } catch {
    // A job of a stopped server is gone anyway.
  }
}
export async function fetchObiaNativeFile(id: string, name: string, base = BASE): Promise<ArrayBuffer> {
  const response = await request(
    { path: `/obia/jobs/${seg(id)}/files/${seg(name)}`, fallback: `Could not download ${name}`, unreachable: true },
    base,
  );
  return response.arrayBuffer();
}
