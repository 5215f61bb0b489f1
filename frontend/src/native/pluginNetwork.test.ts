import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../testing/fakeShell';
import { arcgisFetch, installNativeArcGISFetch, nativeArcGISFetch } from './arcgisFetch';
import { bytesToBase64 } from './base64';
import type { Channel } from './bridge';
import { CAPTURE_NETWORK_INFO_KEY, clearDiagnostics, diagnosticRecords } from './diagnostics';
import { downloadRemoteFile, nativeFetch, writeFileToFolder } from './pluginNetwork';

type Args = Record<string, unknown>;

/** A native command that stays pending until the test settles it, with its channel at hand. */
function pendingCommand() {
  let resolve!: (value: unknown) => void;
  let reject!: (error: unknown) => void;
  let args: Args | null = null;
  const answer = (received: unknown) => {
    args = received as Args;
    return new Promise((res, rej) => {
      resolve = res;
      reject = rej;
    });
  };
  return {
    answer,
    args: () => args as Args,
    resolve: (value: unknown) => resolve(value),
    reject: (error: unknown) => reject(error),
  };
}

const channelId = (value: unknown) => (value as Channel).id;
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => {
  clearDiagnostics();
  localStorage.setItem(CAPTURE_NETWORK_INFO_KEY, 'true');
});
afterEach(() => {
  localStorage.clear();
  vi.unstubAllGlobals();
});

describe('nativeFetch', () => {
  it('sends the request without the marker headers and records an expected status as info', async () => {
    const shell = installFakeShell({
      plugin_http_request: () => ({
        status: 410,
        statusText: 'Gone',
        url: 'https://final.example/x',
        headers: [['content-type', 'text/plain']],
        body: bytesToBase64(new TextEncoder().encode('gone')),
      }),
    });
    const response = await nativeFetch('https://api.example/x?token=abc', {
      method: 'POST',
      headers: { 'x-quillmor-expected-status': '410', 'x-quillmor-optional-resource': '1', accept: 'text/plain' },
      body: 'hello',
    });
    const sent = shell.internals.invoke.mock.calls[0][1] as Args;
    expect(sent.request).toEqual({
      url: 'https://api.example/x?token=abc',
      method: 'POST',
      headers: [
        ['accept', 'text/plain'],
        ['content-type', 'text/plain;charset=UTF-8'],
      ],
      body: bytesToBase64(new TextEncoder().encode('hello')),
    });
    expect(response.status).toBe(410);
    expect(response.statusText).toBe('Gone');
    expect(response.url).toBe('https://final.example/x');
    expect(await response.text()).toBe('gone');
    const record = diagnosticRecords().at(-1)!;
    expect(record).toMatchObject({ level: 'info', message: 'POST 410', source: 'native plugin fetch', status: 410 });
    expect(record.url).toBe('https://api.example/x?token=[REDACTED]');
  });

  it.each([
    ['HEAD', 200],
    ['GET', 204],
  ])('answers %s %i without a body', async (method, status) => {
    installFakeShell({
      plugin_http_request: () => ({ status, statusText: '', url: 'https://a.example/', headers: [], body: 'aGk=' }),
    });
    const response = await nativeFetch('https://a.example/', { method });
    expect(response.body).toBeNull();
  });

  it('rejects a native failure as a type error with the native text and records it', async () => {
    installFakeShell({
      plugin_http_request: () => {
        throw 'Refusing to fetch a link-local, unspecified, or multicast address';
      },
    });
    await expect(nativeFetch('http://169.254.169.254/')).rejects.toEqual(
      new TypeError('Refusing to fetch a link-local, unspecified, or multicast address'),
    );
    expect(diagnosticRecords().at(-1)).toMatchObject({ level: 'error', message: 'GET plugin request failed' });
  });

  it('cancels a request aborted before registration once it is registered, exactly once', async () => {
    const native = pendingCommand();
    const shell = installFakeShell({ plugin_http_request: native.answer, cancel_plugin_http_request: () => null });
    const controller = new AbortController();
    const fetching = nativeFetch('https://a.example/', { signal: controller.signal });
    await flush();
    controller.abort(new Error('stop'));
    await expect(fetching).rejects.toThrow('stop');
    const cancels = () => shell.internals.invoke.mock.calls.filter(([cmd]) => cmd === 'cancel_plugin_http_request');
    expect(cancels()).toHaveLength(0);
    shell.call(channelId(native.args().ready), { index: 0, message: null });
    expect(cancels()).toHaveLength(1);
    expect(cancels()[0][1]).toEqual({ requestId: native.args().requestId });
    native.reject('Request cancelled.');
    await flush();
    expect(cancels()).toHaveLength(1);
  });
});

describe('downloadRemoteFile', () => {
  it('refuses a folder target without a folder id before any native call', async () => {
    const shell = installFakeShell({});
    await expect(downloadRemoteFile('https://a.example/f', { target: 'folder' })).rejects.toEqual(
      new TypeError('A folder download needs the folderId from pickDownloadFolder.'),
    );
    expect(shell.internals.invoke).not.toHaveBeenCalled();
  });

  it('reports progress and takes the cached bytes for a memory target', async () => {
    const native = pendingCommand();
    const shell = installFakeShell({
      download_remote_file: native.answer,
      take_cached_download: () => new Uint8Array([1, 2, 3]).buffer,
    });
    const progress: [number, number | null][] = [];
    const downloading = downloadRemoteFile('https://a.example/f.bin', {
      target: 'memory',
      headers: { Authorization: 'Bearer t' },
      onProgress: (received, total) => progress.push([received, total]),
    });
    await flush();
    expect(native.args().request).toEqual({
      url: 'https://a.example/f.bin',
      headers: [['Authorization', 'Bearer t']],
      save: false,
    });
    const id = channelId(native.args().progress);
    shell.call(id, { index: 0, message: { received: 0, total: null } });
    shell.call(id, { index: 1, message: { received: 3, total: 3 } });
    native.resolve({ path: null, size: 3 });
    expect(await downloading).toEqual({ path: null, size: 3, data: new Uint8Array([1, 2, 3]) });
    expect(progress).toEqual([
      [0, null],
      [3, 3],
    ]);
    expect(shell.internals.invoke.mock.calls.at(-1)?.slice(0, 2)).toEqual(['take_cached_download', { requestId: native.args().requestId }]);
  });

  it('sends a folder download with its id and yields the saved path', async () => {
    const shell = installFakeShell({ download_remote_file: () => ({ path: '/d/f.csv', size: 9 }) });
    const result = await downloadRemoteFile('https://a.example/f.csv', { target: 'folder', folderId: 'folder-1', fileName: 'f.csv' });
    expect(result).toEqual({ path: '/d/f.csv', size: 9, data: null });
    expect((shell.internals.invoke.mock.calls[0][1] as Args).request).toEqual({
      url: 'https://a.example/f.csv',
      headers: [],
      fileName: 'f.csv',
      save: false,
      folderId: 'folder-1',
    });
  });
});

describe('writeFileToFolder', () => {
  it('percent-encodes the header values and sends the bytes as the raw body', async () => {
    const shell = installFakeShell({ write_file_to_folder: () => ({ path: '/p/x', size: 2 }) });
    await writeFileToFolder('folder-1', 'été notes.txt', 'hi', { subfolder: 'a b' });
    const [, body, options] = shell.internals.invoke.mock.calls[0] as unknown as [string, Uint8Array, { headers: Args }];
    expect([...body]).toEqual([104, 105]);
    expect(options.headers).toEqual({
      'x-folder-id': 'folder-1',
      'x-file-name': '%C3%A9t%C3%A9%20notes.txt',
      'x-subfolder': 'a%20b',
    });
  });

  it.each([
    [['', 'a.txt', 'x'], new TypeError('writeFileToFolder requires a valid folderId from pickDownloadFolder.')],
    [['folder-1', '', 'x'], new TypeError('writeFileToFolder requires a non-empty fileName.')],
    [['folder-1', 'a', 42], new TypeError('Unsupported data type for writeFileToFolder; expected string, Blob, ArrayBuffer, or ArrayBufferView.')],
  ])('refuses %j before any native call', async (args, error) => {
    const shell = installFakeShell({});
    await expect(writeFileToFolder(...(args as [string, string, unknown]))).rejects.toEqual(error);
    expect(shell.internals.invoke).not.toHaveBeenCalled();
  });

  it('refuses a blob over 50 MiB before reading it', async () => {
    installFakeShell({});
    const blob = { size: 52428801 } as Blob;
    Object.setPrototypeOf(blob, Blob.prototype);
    await expect(writeFileToFolder('folder-1', 'a', blob)).rejects.toEqual(
      new RangeError('writeFileToFolder data exceeds the 50 MiB limit (received 52428801 bytes).'),
    );
  });
});

describe('the ArcGIS adapter', () => {
  it.each([
    ['a GET with a header', { headers: { accept: 'application/json' } }],
    ['a form POST with an extra header', { method: 'POST', body: 'f=json', headers: { 'content-type': 'application/x-www-form-urlencoded', 'x-a': '1' } }],
    ['a PUT', { method: 'PUT' }],
  ])('refuses %s before any native call', async (_, init) => {
    const shell = installFakeShell({});
    await expect(nativeArcGISFetch('https://gis.example/a/FeatureServer/0/query', init as RequestInit)).rejects.toThrow(
      'Native ArcGIS fetch only supports GET without headers or a body, form-encoded POST, or a FormData upload.',
    );
    expect(shell.internals.invoke).not.toHaveBeenCalled();
  });

  it('sends a form body as text and an upload as base64 with its multipart type', async () => {
    const shell = installFakeShell({ fetch_arcgis_response: () => ({ status: 200, body: '{"ok":1}', contentType: 'application/json' }) });
    const form = await nativeArcGISFetch('https://gis.example/a/FeatureServer/0/applyEdits', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: 'adds=%5B%5D&f=json',
    });
    expect(await form.json()).toEqual({ ok: 1 });
    expect(form.headers.get('content-type')).toBe('application/json');
    expect(shell.internals.invoke.mock.calls[0][1]).toMatchObject({ body: 'adds=%5B%5D&f=json' });

    const data = new FormData();
    // Text parts only: this test environment cannot stream a jsdom Blob through fetch's encoder.
    data.append('f', 'json');
    await nativeArcGISFetch('https://gis.example/a/FeatureServer/0/1/addAttachment', { method: 'POST', body: data });
    const upload = shell.internals.invoke.mock.calls[1][1] as Args;
    expect(upload.contentType).toMatch(/^multipart\/form-data; boundary=/);
    expect(atob(upload.bodyBase64 as string)).toContain('name="f"');
    expect(upload).not.toHaveProperty('body');
  });

  it('turns an attachment answer into bytes', async () => {
    installFakeShell({ fetch_arcgis_response: () => ({ status: 200, body: '', bodyBase64: 'AAH/', contentType: 'image/png' }) });
    const response = await nativeArcGISFetch('https://gis.example/a/FeatureServer/0/1/attachments/2');
    expect([...new Uint8Array(await response.arrayBuffer())]).toEqual([0, 1, 255]);
  });

  it('cancels once after the ready message when aborted before it, and never after the answer', async () => {
    const native = pendingCommand();
    const shell = installFakeShell({ fetch_arcgis_response: native.answer, cancel_arcgis_request: () => null });
    const cancels = () => shell.internals.invoke.mock.calls.filter(([cmd]) => cmd === 'cancel_arcgis_request');
    const controller = new AbortController();
    const fetching = nativeArcGISFetch('https://gis.example/a/MapServer?f=json', { signal: controller.signal });
    await flush();
    controller.abort(new Error('left'));
    await expect(fetching).rejects.toThrow('left');
    shell.call(channelId(native.args().ready), { index: 0, message: null });
    expect(cancels()).toHaveLength(1);

    const second = pendingCommand();
    shell.internals.invoke.mockImplementation(async (cmd: string, args?: unknown) =>
      cmd === 'fetch_arcgis_response' ? second.answer(args) : null,
    );
    const late = new AbortController();
    const answered = nativeArcGISFetch('https://gis.example/a/MapServer?f=json', { signal: late.signal });
    await flush();
    shell.call(channelId(second.args().ready), { index: 0, message: null });
    second.resolve({ status: 200, body: '{}' });
    await answered;
    late.abort();
    expect(cancels()).toHaveLength(1);
  });

  it('is what arcgisFetch uses once installed in the shell', async () => {
    const shell = installFakeShell({ fetch_arcgis_response: () => ({ status: 200, body: '{"layers":[]}' }) });
    installNativeArcGISFetch();
    await arcgisFetch('https://gis.example/a/FeatureServer?f=json');
    expect(shell.internals.invoke.mock.calls[0][0]).toBe('fetch_arcgis_response');
    expect(shell.internals.invoke.mock.calls[0][1]).toMatchObject({ url: 'https://gis.example/a/FeatureServer?f=json' });
  });
});
