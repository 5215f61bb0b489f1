import { describe, expect, it } from 'vitest';
import { RequestLimiter } from './requestLimiter';

function deferred() {
  let resolve!: (value: string) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<string>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('the request limiter', () => {
  it('runs four at a time and starts the fifth when one ends, however it ends', async () => {
    const limiter = new RequestLimiter(4);
    const tasks = Array.from({ length: 6 }, deferred);
    const started: number[] = [];
    const results = tasks.map((task, i) =>
      limiter.run(() => {
        started.push(i);
        return task.promise;
      }),
    );
    await flush();
    expect(started).toEqual([0, 1, 2, 3]);
    expect(limiter.waiting).toBe(2);
    tasks[2].reject(new Error('failed'));
    await expect(results[2]).rejects.toThrow('failed');
    await flush();
    expect(started).toEqual([0, 1, 2, 3, 4]);
    tasks[0].resolve('a');
    await flush();
    expect(started).toEqual([0, 1, 2, 3, 4, 5]);
    await expect(results[0]).resolves.toBe('a');
  });

  it('takes an aborted waiter out of the line without running it', async () => {
    const limiter = new RequestLimiter(1);
    const first = deferred();
    let ran = false;
    const running = limiter.run(() => first.promise);
    const abort = new AbortController();
    const waiting = limiter.run(async () => {
      ran = true;
      return 'no';
    }, abort.signal);
    abort.abort();
    await expect(waiting).rejects.toMatchObject({ name: 'AbortError', message: 'The request was aborted.' });
    expect(limiter.waiting).toBe(0);
    first.resolve('done');
    await running;
    await flush();
    expect(ran).toBe(false);
    await expect(limiter.run(async () => 'next')).resolves.toBe('next');
  });

  it('refuses a request whose signal is already aborted', async () => {
    const abort = new AbortController();
    abort.abort();
    await expect(new RequestLimiter().run(async () => 'x', abort.signal)).rejects.toMatchObject({ name: 'AbortError' });
  });
});
