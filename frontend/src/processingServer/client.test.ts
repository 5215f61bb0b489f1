// @vitest-environment node
// The processing-server client against a loopback fake server: what each
// operation sends, the error texts, the token and the unreachable rule.
import { createServer, type IncomingMessage, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import * as client from './client';

interface Seen {
  method: string;
  url: string;
  headers: IncomingMessage['headers'];
  body: string;
}

// Real loopback requests: a loaded machine may take more than the default 5 s.
vi.setConfig({ testTimeout: 30_000, hookTimeout: 30_000 });

let server: Server;
let base = '';
let seen: Seen[] = [];
// What the fake answers next: status and body (JSON unless a string).
let reply: { status: number; body: unknown } = { status: 200, body: {} };

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk: Buffer) => (body += chunk.toString('latin1')));
    req.on('end', () => {
      seen.push({ method: req.method ?? '', url: req.url ?? '', headers: req.headers, body });
      res.writeHead(reply.status, { 'content-type': 'application/json' });
      res.end(typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body));
    });
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => new Promise<void>((done) => server.close(() => done())));
afterEach(() => {
  seen = [];
  reply = { status: 200, body: {} };
  client.setSidecarAuthToken(null);
});

const fc = { type: 'FeatureCollection' as const, features: [] };

// [operation, call, method, path, JSON body sent (undefined: none), fallback of a failure]
const table: [string, (b: string) => Promise<unknown>, string, string, unknown, string][] = [
  ['fetchWhiteboxStatus', (b) => client.fetchWhiteboxStatus(b), 'GET', '/whitebox/status', undefined, 'Whitebox status failed: HTTP 500'],
  ['fetchWhiteboxTools', (b) => client.fetchWhiteboxTools(b), 'GET', '/whitebox/tools', undefined, 'Could not load Whitebox tools: HTTP 500'],
  ['fetchWhiteboxTool', (b) => client.fetchWhiteboxTool('a/b', b), 'GET', '/whitebox/tools/a%2Fb', undefined, 'Could not load Whitebox tool: HTTP 500'],
  ['runWhiteboxTool', (b) => client.runWhiteboxTool({ tool: 'x' }, b), 'POST', '/whitebox/run', { tool: 'x' }, 'Could not start Whitebox tool: HTTP 500'],
  ['fetchWhiteboxJob', (b) => client.fetchWhiteboxJob('j 1', b), 'GET', '/whitebox/jobs/j%201', undefined, 'Could not load Whitebox job: HTTP 500'],
  ['fetchWhiteboxJsonOutput', (b) => client.fetchWhiteboxJsonOutput('/t/o&x.json', b), 'GET', '/whitebox/output?path=%2Ft%2Fo%26x.json', undefined, 'Could not load Whitebox output: HTTP 500'],
  ['fetchConversionStatus', (b) => client.fetchConversionStatus(b), 'GET', '/conversion/status', undefined, 'Conversion status failed: HTTP 500'],
  ['runVectorToVector', (b) => client.runVectorToVector({ input_path: '/a' }, b), 'POST', '/conversion/vector-to-vector', { input_path: '/a' }, 'Could not start conversion: HTTP 500'],
  ['runVectorLayers', (b) => client.runVectorLayers({ input_path: '/a.gdb' }, b), 'POST', '/conversion/vector-layers', { input_path: '/a.gdb' }, 'Could not start conversion: HTTP 500'],
  ['runVectorToGeoParquet', (b) => client.runVectorToGeoParquet({}, b), 'POST', '/conversion/vector-to-geoparquet', {}, 'Could not start conversion: HTTP 500'],
  ['runVectorToFlatGeobuf', (b) => client.runVectorToFlatGeobuf({}, b), 'POST', '/conversion/vector-to-flatgeobuf', {}, 'Could not start conversion: HTTP 500'],
  ['runVectorToShapefile', (b) => client.runVectorToShapefile({}, b), 'POST', '/conversion/vector-to-shapefile', {}, 'Could not start conversion: HTTP 500'],
  ['runVectorToGeoPackage', (b) => client.runVectorToGeoPackage({}, b), 'POST', '/conversion/vector-to-geopackage', {}, 'Could not start conversion: HTTP 500'],
  ['runCsvToGeoParquet', (b) => client.runCsvToGeoParquet({}, b), 'POST', '/conversion/csv-to-geoparquet', {}, 'Could not start conversion: HTTP 500'],
  ['runVectorToPmtiles', (b) => client.runVectorToPmtiles({}, b), 'POST', '/conversion/vector-to-pmtiles', {}, 'Could not start conversion: HTTP 500'],
  ['runRasterToCog', (b) => client.runRasterToCog({}, b), 'POST', '/conversion/raster-to-cog', {}, 'Could not start conversion: HTTP 500'],
  ['fetchConversionJob', (b) => client.fetchConversionJob('7', b), 'GET', '/conversion/jobs/7', undefined, 'Could not load conversion job: HTTP 500'],
  ['cancelConversionJob', (b) => client.cancelConversionJob('7', b), 'POST', '/conversion/jobs/7/cancel', undefined, 'Could not cancel conversion: HTTP 500'],
  ['fetchConversionFile', (b) => client.fetchConversionFile('7', 'a b.gpkg', b), 'GET', '/conversion/jobs/7/files/a%20b.gpkg', undefined, 'Could not download a b.gpkg: HTTP 500'],
  ['fetchRasterStatus', (b) => client.fetchRasterStatus(b), 'GET', '/raster/status', undefined, 'Raster status failed: HTTP 500'],
  ['runRasterTool', (b) => client.runRasterTool({}, b), 'POST', '/raster/run', {}, 'Could not start conversion: HTTP 500'],
  ['fetchPointCloudStatus', (b) => client.fetchPointCloudStatus(b), 'GET', '/pointcloud/status', undefined, 'Point cloud status failed: HTTP 500'],
  ['runPointCloudApplyLabels', (b) => client.runPointCloudApplyLabels({}, b), 'POST', '/pointcloud/apply-labels', {}, 'Could not start conversion: HTTP 500'],
  ['fetchVectorStatus', (b) => client.fetchVectorStatus(b), 'GET', '/vector/status', undefined, 'Vector status failed: HTTP 500'],
  ['runVectorTool', (b) => client.runVectorTool({ tool: 'buffer' }, b), 'POST', '/vector/run', { tool: 'buffer' }, 'Could not run vector tool: HTTP 500'],
  ['writeVectorToSource', (b) => client.writeVectorToSource('/d/a.shp', fc, b), 'POST', '/vector/write', { path: '/d/a.shp', geojson: fc }, 'Could not save edits to source: HTTP 500'],
  ['fetchPostgisStatus', (b) => client.fetchPostgisStatus(b), 'GET', '/postgis/status', undefined, 'Could not check PostGIS runtime: HTTP 500'],
  ['listPostgisTables', (b) => client.listPostgisTables('postgresql://h/db', b), 'POST', '/postgis/tables', { connection: 'postgresql://h/db' }, 'Could not list PostGIS tables: HTTP 500'],
  ['readPostgisTable', (b) => client.readPostgisTable({ table: 't' }, b), 'POST', '/postgis/read', { table: 't' }, 'Could not read PostGIS table: HTTP 500'],
  ['writePostgisTable', (b) => client.writePostgisTable({ table: 't' }, b), 'POST', '/postgis/write', { table: 't' }, 'Could not save edits to PostGIS: HTTP 500'],
  ['fetchMssqlStatus', (b) => client.fetchMssqlStatus(b), 'GET', '/mssql/status', undefined, 'Could not check SQL Server runtime: HTTP 500'],
  ['connectMssql', (b) => client.connectMssql({ server: 's' }, b), 'POST', '/mssql/connect', { server: 's' }, 'Could not connect to SQL Server: HTTP 500'],
  ['disconnectMssql', (b) => client.disconnectMssql('s1', b), 'POST', '/mssql/disconnect', { session_id: 's1' }, 'Could not disconnect from SQL Server: HTTP 500'],
  ['listMssqlTables', (b) => client.listMssqlTables('s1', b), 'POST', '/mssql/tables', { session_id: 's1' }, 'Could not list SQL Server tables: HTTP 500'],
  ['readMssqlTable', (b) => client.readMssqlTable({ session_id: 's1' }, b), 'POST', '/mssql/read', { session_id: 's1' }, 'Could not read SQL Server table: HTTP 500'],
  ['writeMssqlTable', (b) => client.writeMssqlTable({ session_id: 's1' }, b), 'POST', '/mssql/write', { session_id: 's1' }, 'Could not save edits to SQL Server: HTTP 500'],
  ['fetchMlStatus', (b) => client.fetchMlStatus(b), 'GET', '/ml/status', undefined, 'Segmentation status failed: HTTP 500'],
  ['fetchSqlStatus', (b) => client.fetchSqlStatus(b), 'GET', '/sql/status', undefined, 'SQL status failed: HTTP 500'],
  ['runSedonaSql', (b) => client.runSedonaSql({ sql: 'SELECT 1' }, b), 'POST', '/sql/run', { sql: 'SELECT 1' }, 'Could not run spatial SQL: HTTP 500'],
  ['fetchObiaNativeStatus', (b) => client.fetchObiaNativeStatus(b), 'GET', '/obia/status', undefined, 'OBIA status failed: HTTP 500'],
  ['startObiaNativeSegment', (b) => client.startObiaNativeSegment({ image: 'i' }, b), 'POST', '/obia/segment', { image: 'i' }, 'Could not start the OBIA job: HTTP 500'],
  ['startObiaNativeMeasure', (b) => client.startObiaNativeMeasure({ segmentation: 's', options: {}, segment_job_id: 'j' }, b), 'POST', '/obia/measure', { segmentation: 's', options: {}, segment_job_id: 'j' }, 'Could not start the OBIA job: HTTP 500'],
  ['fetchObiaNativeFile', (b) => client.fetchObiaNativeFile('j', 'seg ments.tif', b), 'GET', '/obia/jobs/j/files/seg%20ments.tif', undefined, 'Could not download seg ments.tif: HTTP 500'],
];

describe('each operation', () => {
  it.each(table)('%s sends its request with the token and names its failure', async (_name, call, method, path, body, failure) => {
    client.setSidecarAuthToken(' t0k3n ');
    reply = { status: 200, body: { tables: [], tools: [], session_id: 's1', feature_count: 0 } };
    await call(base);
    expect(seen).toHaveLength(1);
    const [request] = seen;
    expect([request.method, request.url]).toEqual([method, path]);
    expect(request.headers['x-quillmor-token']).toBe('t0k3n');
    expect(request.headers['x-quillmor-expected-status']).toBeUndefined();
    if (body === undefined) expect(request.body).toBe('');
    else {
      expect(JSON.parse(request.body)).toEqual(body);
      expect(request.headers['content-type']).toBe('application/json');
    }
    reply = { status: 500, body: '' };
    await expect(call(base)).rejects.toThrow(failure);
  });
});

describe('error texts', () => {
  it.each([
    [{ detail: 'Table "x" has no primary key.' }, 'Table "x" has no primary key.'],
    [{ detail: [{ loc: ['body'], msg: 'field required' }] }, '[{"loc":["body"],"msg":"field required"}]'],
    [{ detail: 42 }, '42'],
    [{ message: 'ignored' }, 'Could not list PostGIS tables: HTTP 500'],
    ['not json', 'Could not list PostGIS tables: HTTP 500'],
  ])('a body of %j gives %s', async (body, text) => {
    reply = { status: 500, body };
    await expect(client.listPostgisTables('c', base)).rejects.toThrow(new Error(text));
  });

  it('status operations name the status, not the body', async () => {
    reply = { status: 503, body: { detail: 'busy' } };
    await expect(client.fetchVectorStatus(base)).rejects.toThrow(new Error('Vector status failed: HTTP 503'));
  });
});

describe('the token', () => {
  it('goes only while the server has one', async () => {
    await client.checkSidecarHealth(base);
    client.setSidecarAuthToken('abc');
    await client.checkSidecarHealth(base);
    client.setSidecarAuthToken(null);
    await client.checkSidecarHealth(base);
    client.setSidecarAuthToken('   ');
    await client.checkSidecarHealth(base);
    expect(seen.map((s) => s.headers['x-quillmor-token'] ?? null)).toEqual([null, 'abc', null, null]);
  });
});

describe('SQL Server requests', () => {
  it('an expired session and a rolled-back write are errors of their own kinds', async () => {
    reply = { status: 410, body: { detail: 'Session s1 expired.' } };
    const expired = await client.readMssqlTable({ session_id: 's1' }, base).catch((e: unknown) => e);
    expect(expired).toBeInstanceOf(client.MssqlSessionExpiredError);
    expect((expired as Error).message).toBe('Session s1 expired.');
    reply = { status: 410, body: '' };
    await expect(client.listMssqlTables('s1', base)).rejects.toThrow('SQL Server session expired: HTTP 410');

    reply = { status: 409, body: { detail: 'Row 4 changed since it was read.', rolled_back: true } };
    const rejected = await client.writeMssqlTable({}, base).catch((e: unknown) => e);
    expect(rejected).toBeInstanceOf(client.MssqlWriteRejectedError);
    expect((rejected as Error).message).toBe('Row 4 changed since it was read.');
    reply = { status: 409, body: { detail: 'Conflict.' } };
    const plain = await client.writeMssqlTable({}, base).catch((e: unknown) => e);
    expect(plain).not.toBeInstanceOf(client.MssqlWriteRejectedError);
  });
});

describe('segmentation', () => {
  it('sends a multipart form with the fields of its mode', async () => {
    reply = { status: 200, body: { features: [] } };
    await client.mlSegment('text', { file: new Blob(['img']), fileName: 'a.png', prompt: 'trees', minSize: 4 }, base);
    const [request] = seen;
    expect(request.url).toBe('/ml/segment/text');
    expect(request.headers['content-type']).toMatch(/^multipart\/form-data; boundary=/);
    for (const [name, value] of [['model_version', 'sam3'], ['output_format', 'geojson'], ['min_size', '4'], ['prompt', 'trees']])
      expect(request.body).toContain(`name="${name}"\r\n\r\n${value}\r\n`);
    expect(request.body).toContain('filename="a.png"');
    expect(request.body).not.toContain('point_coords');
  });
});

describe('an unreachable server', () => {
  const closed = 'http://127.0.0.1:1';
  const unreachable = `Could not connect to the Quillmor sidecar at ${closed}. Start the sidecar to run processing tools.`;

  it('gives the unreachable error where the operation says so, and the failure itself elsewhere', async () => {
    for (const [name, call] of table) {
      const error = await call(closed).catch((e: unknown) => e);
      const marked = !['fetchWhiteboxTool', 'runWhiteboxTool', 'fetchWhiteboxJob', 'fetchWhiteboxJsonOutput'].includes(name);
      if (marked) expect((error as Error).message, name).toBe(unreachable);
      else expect(error, name).toBeInstanceOf(TypeError);
    }
  });

  it('never fails the probes or a cancel', async () => {
    expect(await client.checkSidecarHealth(closed)).toBeNull();
    expect(await client.fetchSidecarAlgorithms(closed)).toEqual([]);
    await expect(client.cancelObiaNativeJob('j', closed)).resolves.toBeUndefined();
  });
});

describe('the base address', () => {
  const at = (href: string) => {
    const url = new URL(href);
    return client.sidecarBaseFor({ protocol: url.protocol, host: url.host, hostname: url.hostname, port: url.port, origin: url.origin });
  };
  it.each([
    ['quillmor://localhost/index.html', client.LOCAL_SIDECAR_URL],
    ['http://localhost:5173/', client.LOCAL_SIDECAR_URL],
    ['http://192.168.1.4:5173/', client.LOCAL_SIDECAR_URL],
    ['https://maps.example.org/app/', 'https://maps.example.org/sidecar'],
    ['http://localhost:8080/', client.LOCAL_SIDECAR_URL],
  ])('a page at %s uses %s', (href, expected) => expect(at(href)).toBe(expected));
  it('without a location, the loopback address', () => expect(client.sidecarBaseFor(null)).toBe(client.LOCAL_SIDECAR_URL));
});
