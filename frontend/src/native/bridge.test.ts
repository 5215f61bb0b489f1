import { describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../testing/fakeShell';
import { Channel, invoke, isNativeShell, listen, requiresDesktop } from './bridge';

describe('isNativeShell', () => {
  it('is false in a plain browser and true once the shell injected its internals', () => {
    expect(isNativeShell()).toBe(false);
    installFakeShell();
    expect(isNativeShell()).toBe(true);
  });
});

describe('invoke', () => {
  it('hands command, arguments and options to the shell and resolves with its answer', async () => {
    const shell = installFakeShell({ echo: (args) => ({ got: args }) });
    const options = { headers: { 'X-Kind': 'test' } };

    await expect(invoke('echo', { a: 1 }, options)).resolves.toEqual({ got: { a: 1 } });
    expect(shell.internals.invoke).toHaveBeenCalledWith('echo', { a: 1 }, options);
  });

  it("rejects with the command's own error sentence", async () => {
    installFakeShell();
    await expect(invoke('read_admin_profile')).rejects.toBe('read_admin_profile is not available in this build yet.');
  });

  it('rejects outside the shell, naming the command', async () => {
    await expect(invoke('read_admin_profile')).rejects.toThrow(
      'The command read_admin_profile requires Quillmor Desktop.',
    );
  });
});

describe('requiresDesktop', () => {
  it('rejects with a sentence naming the feature', async () => {
    await expect(requiresDesktop('Starting the processing server')).rejects.toThrow(
      'Starting the processing server requires Quillmor Desktop.',
    );
  });
});

const m = (index: number) => ({ index, message: `m${index}` });
const end = (index: number) => ({ index, end: true });

describe('Channel', () => {
  it('serialises as the channel reference the shell expects', () => {
    installFakeShell();
    const channel = new Channel(() => {});
    expect(JSON.stringify({ onProgress: channel })).toBe(`{"onProgress":"__QUILLMOR_CHANNEL__:${channel.id}"}`);
  });

  it.each([
    ['messages out of order, end marker last', [m(0), m(2), m(1), end(3)]],
    ['end marker before the last message', [m(0), m(1), end(3), m(2)]],
    ['end marker first, messages reversed', [end(3), m(2), m(1), m(0)]],
  ])('%s: handles messages in order and is released only after the last', (_, arrivals) => {
    const shell = installFakeShell();
    const handled: unknown[] = [];
    const channel = new Channel((message) => handled.push(message));

    for (const payload of arrivals.slice(0, -1)) shell.call(channel.id, payload);
    expect(shell.internals.unregisterCallback).not.toHaveBeenCalled();

    shell.call(channel.id, arrivals[arrivals.length - 1]);
    expect(handled).toEqual(['m0', 'm1', 'm2']);
    expect(shell.internals.unregisterCallback).toHaveBeenCalledExactlyOnceWith(channel.id);
  });

  it('keeps delivering after a handler throws', () => {
    const shell = installFakeShell();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const handled: unknown[] = [];
    const channel = new Channel((message) => {
      handled.push(message);
      if (message === 'm0') throw new Error('boom');
    });

    for (const payload of [m(1), m(0), end(2)]) shell.call(channel.id, payload);
    expect(handled).toEqual(['m0', 'm1']);
    expect(shell.internals.unregisterCallback).toHaveBeenCalledOnce();
  });
});

describe('listen', () => {
  it('registers with the event plugin, delivers events and unlistens', async () => {
    const shell = installFakeShell({ 'plugin:event|listen': () => 41, 'plugin:event|unlisten': () => null });
    const received: unknown[] = [];

    const unlisten = await listen('open-project-files', (event) => received.push(event));
    const [command, args] = shell.internals.invoke.mock.calls[0];
    expect(command).toBe('plugin:event|listen');
    expect(args).toEqual({ event: 'open-project-files', target: { kind: 'Any' }, handler: expect.any(Number) });
    const handlerId = (args as { handler: number }).handler;

    const event = { event: 'open-project-files', id: 41, payload: null };
    shell.call(handlerId, event);
    expect(received).toEqual([event]);

    await unlisten();
    expect(shell.internals.unregisterCallback).toHaveBeenCalledWith(handlerId);
    expect(shell.internals.invoke).toHaveBeenLastCalledWith(
      'plugin:event|unlisten',
      { event: 'open-project-files', eventId: 41 },
    );
  });
});
