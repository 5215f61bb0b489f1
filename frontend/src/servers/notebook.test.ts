import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { publishJupyterServer, relayReconnectDelay, relaySocketUrl } from '../native/jupyter';
import {
  StaleSidecarError,
  processingServerToken,
  startProcessingServer,
  startProcessingServerTolerant,
  stopProcessingServer,
} from '../processingServer/lifecycle';
import { installFakeShell } from '../testing/fakeShell';
import { frameOriginOf, startFrameBridge } from './frameBridge';
import { parseRelayCommand, resultText, startJupyterRelay } from './jupyterRelay';
import { emitScriptingEvent, registerScriptingMethods } from './scripting';

const record = { url: 'http://127.0.0.1:8766/', port: 8766, token: 'abc123' };

class FakeSocket {
  readyState = 0;
  sent: unknown[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {}
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  close() {
    this.readyState = 3;
    this.onclose?.();
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  /** The peer ends the connection (or it never opened). */
  drop() {
    this.readyState = 3;
    this.onclose?.();
  }
}

let unregister: () => void = () => {};
beforeEach(() => {
  unregister = registerScriptingMethods('test', {
    listLayers: () => [{ id: 'layer-1' }],
    broken: () => {
      throw new Error('It broke.');
    },
    huge: () => ({ count: 10n }),
  });
});
afterEach(() => {
  unregister();
  publishJupyterServer(null);
});

describe('the notebook server record', () => {
  it('gives the relay socket address on the same host, with the token', () => {
    expect(relaySocketUrl(record)).toBe('ws://127.0.0.1:8766/quillmor/relay/socket?token=abc123');
    expect(relaySocketUrl({ ...record, url: 'https://h.example//', token: '' })).toBe('wss://h.example/quillmor/relay/socket');
  });

  it('waits longer after each failed reconnection, at most 15 seconds', () => {
    expect([0, 1, 2, 3, 4, 5, 9].map(relayReconnectDelay)).toEqual([1000, 2000, 4000, 8000, 15000, 15000, 15000]);
  });
});

describe('the command relay', () => {
  it.each([
    ['{"type":"quillmor:command","method":"listLayers"}', { method: 'listLayers', params: {}, requestId: '' }],
    ['{"type":"quillmor:command","method":"m","params":[1],"requestId":7}', { method: 'm', params: {}, requestId: '' }],
    ['{"type":"quillmor:command","method":"m","params":{"a":1},"requestId":"r"}', { method: 'm', params: { a: 1 }, requestId: 'r' }],
    ['{"type":"quillmor:result","method":"m"}', null],
    ['{"type":"quillmor:command","method":""}', null],
    ['not json', null],
  ])('reads %s', (text, expected) => {
    expect(parseRelayCommand(text)).toEqual(expected);
  });

  it('reports a result that cannot become JSON', () => {
    expect(JSON.parse(resultText('r', { ok: true, value: 10n }))).toMatchObject({
      type: 'quillmor:result',
      requestId: 'r',
      ok: false,
      error: expect.stringMatching(/^Result could not be serialized: /),
    });
  });

  it('runs commands from the server and answers those with a request id', async () => {
    const sockets: FakeSocket[] = [];
    const stop = startJupyterRelay((url) => {
      const socket = new FakeSocket(url);
      sockets.push(socket);
      return socket as unknown as WebSocket;
    });
    expect(sockets).toHaveLength(0);
    publishJupyterServer(record);
    const socket = sockets[0];
    expect(socket.url).toBe('ws://127.0.0.1:8766/quillmor/relay/socket?token=abc123');
    socket.open();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const command = (body: object) => socket.onmessage?.({ data: JSON.stringify({ type: 'quillmor:command', ...body }) });
    command({ method: 'listLayers' });
    command({ method: 'listLayers', requestId: 'a' });
    command({ method: 'nope', requestId: 'b' });
    command({ method: 'broken', requestId: 'c' });
    command({ method: 'huge', requestId: 'd' });
    await vi.waitFor(() => expect(socket.sent).toHaveLength(4));
    expect(socket.sent).toEqual([
      { type: 'quillmor:result', requestId: 'a', ok: true, value: [{ id: 'layer-1' }] },
      { type: 'quillmor:result', requestId: 'b', ok: false, error: 'Unknown command "nope"' },
      { type: 'quillmor:result', requestId: 'c', ok: false, error: 'It broke.' },
      expect.objectContaining({ requestId: 'd', ok: false }),
    ]);
    stop();
    expect(socket.readyState).toBe(3);
  });

  it('reopens a closed socket after growing delays and never for an older record', () => {
    const sockets: FakeSocket[] = [];
    const delays: number[] = [];
    const pending: (() => void)[] = [];
    const stop = startJupyterRelay(
      (url) => {
        const socket = new FakeSocket(url);
        sockets.push(socket);
        return socket as unknown as WebSocket;
      },
      (run, ms) => {
        delays.push(ms);
        pending.push(run);
        return () => {};
      },
    );
    publishJupyterServer(record);
    sockets[0].open();
    sockets[0].drop();
    for (let i = 0; i < 6; i += 1) {
      pending.shift()?.();
      sockets[sockets.length - 1].drop();
    }
    expect(delays).toEqual([1000, 2000, 4000, 8000, 15000, 15000, 15000]);
    // An opening starts the count again.
    pending.shift()?.();
    sockets[sockets.length - 1].open();
    sockets[sockets.length - 1].drop();
    expect(delays.at(-1)).toBe(1000);

    // A new record replaces the socket; the old one's late close schedules nothing.
    pending.length = 0;
    const old = sockets[sockets.length - 1];
    old.readyState = 1;
    publishJupyterServer({ ...record, token: 'new' });
    expect(sockets.at(-1)?.url).toBe('ws://127.0.0.1:8766/quillmor/relay/socket?token=new');
    old.onclose?.();
    expect(pending).toHaveLength(0);
    stop();
  });
});

describe('the notebook frame bridge', () => {
  it('answers commands of its own frame, and sends events once the frame is ready', async () => {
    const frame = { postMessage: vi.fn() } as unknown as Window;
    const stranger = { postMessage: vi.fn() } as unknown as Window;
    const origin = frameOriginOf('http://127.0.0.1:8766/lab?token=t', 'quillmor://localhost/');
    expect(origin).toBe('http://127.0.0.1:8766');
    const stop = startFrameBridge(window, () => frame, origin);
    const send = (data: unknown, source: Window, from = 'http://127.0.0.1:8766') =>
      window.dispatchEvent(new MessageEvent('message', { data, origin: from, source: source as MessageEventSource }));

    emitScriptingEvent('layer-change', { layerIds: [] });
    send({ type: 'quillmor:command', requestId: 'x', method: 'listLayers' }, stranger);
    send({ type: 'quillmor:command', requestId: 'y', method: 'listLayers' }, frame, 'http://evil.example');
    send({ type: 'quillmor:command', requestId: 'z', method: 'listLayers' }, frame);
    send({ type: 'quillmor:command', requestId: 'u', method: 'nope', params: [] }, frame);
    await vi.waitFor(() => expect(frame.postMessage).toHaveBeenCalledTimes(2));
    expect(frame.postMessage).toHaveBeenCalledWith(
      { type: 'quillmor:result', requestId: 'z', ok: true, value: [{ id: 'layer-1' }] },
      'http://127.0.0.1:8766',
    );
    expect(frame.postMessage).toHaveBeenCalledWith(
      { type: 'quillmor:result', requestId: 'u', ok: false, error: 'Unknown command "nope"' },
      'http://127.0.0.1:8766',
    );
    expect(stranger.postMessage).not.toHaveBeenCalled();

    send({ type: 'quillmor:notebook-ready' }, frame);
    emitScriptingEvent('click', { lngLat: [1, 2], features: [] });
    expect(frame.postMessage).toHaveBeenLastCalledWith(
      { type: 'quillmor:event', event: 'click', payload: { lngLat: [1, 2], features: [] } },
      'http://127.0.0.1:8766',
    );
    stop();
    emitScriptingEvent('click', { lngLat: [1, 2], features: [] });
    expect(frame.postMessage).toHaveBeenCalledTimes(3);
  });
});

describe('the processing server', () => {
  it('keeps the trimmed token and forgets it on a stop', async () => {
    installFakeShell({
      start_quillmor_sidecar: () => ({ baseUrl: 'http://127.0.0.1:8765', port: 8765, token: ' t0k3n ' }),
      stop_quillmor_sidecar: () => null,
    });
    await startProcessingServer();
    expect(processingServerToken()).toBe('t0k3n');
    await stopProcessingServer();
    expect(processingServerToken()).toBeNull();
  });

  it('reports a stale server of an earlier run even to tolerant callers', async () => {
    const stale =
      "A Quillmor processing server from a previous session is still running on port 8765 but does not accept this session's token. Quit any stray Quillmor processes and try again.";
    const shell = installFakeShell({
      start_quillmor_sidecar: () => {
        throw stale;
      },
    });
    await expect(startProcessingServer()).rejects.toEqual(new StaleSidecarError(stale));
    await expect(startProcessingServerTolerant()).rejects.toBeInstanceOf(StaleSidecarError);
    shell.internals.invoke.mockRejectedValue('Could not start Quillmor sidecar: boom');
    await expect(startProcessingServer()).rejects.toBe('Could not start Quillmor sidecar: boom');
    await expect(startProcessingServerTolerant()).resolves.toBeUndefined();
  });

  it('needs the desktop shell', async () => {
    await expect(startProcessingServer()).rejects.toThrow('Starting the processing server requires Quillmor Desktop.');
  });
});
