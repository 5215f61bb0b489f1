// At most a few requests of one kind at a time; the others wait in line,
// first come first served, and leave it when their request is aborted.

export function abortError(): Error {
  return new DOMException('The request was aborted.', 'AbortError');
}

interface Waiter {
  start(): void;
}

export class RequestLimiter {
  private running = 0;
  private readonly line: Waiter[] = [];

  constructor(private readonly limit = 4) {}

  /** How many wait for a slot. */
  get waiting(): number {
    return this.line.length;
  }

  run<T>(task: () => Promise<T>, signal?: AbortSignal): Promise<T> {
    if (signal?.aborted) return Promise.reject(abortError());
    return new Promise<T>((resolve, reject) => {
      const onAbort = () => {
        const at = this.line.indexOf(waiter);
        if (at >= 0) this.line.splice(at, 1);
        reject(abortError());
      };
      const waiter: Waiter = {
        start: () => {
          signal?.removeEventListener('abort', onAbort);
          // Aborted between leaving the line and starting: the slot passes on.
          if (signal?.aborted) {
            this.release();
            reject(abortError());
            return;
          }
          Promise.resolve()
            .then(task)
            .then(resolve, reject)
            .finally(() => this.release());
        },
      };
      if (this.running < this.limit) {
        this.running += 1;
        waiter.start();
        return;
      }
      this.line.push(waiter);
      signal?.addEventListener('abort', onAbort, { once: true });
    });
  }

  private release(): void {
    const next = this.line.shift();
    if (next) next.start();
    else this.running -= 1;
  }
}
