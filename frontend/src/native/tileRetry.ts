// Map tile fetches retried when the server was busy or failed (429, 5xx):
// at most two retries, after about 250 ms and 750 ms.
import { statusFromNativeError } from './errorKind';

const WAITS_MS = [250, 750];

function retryable(error: unknown): boolean {
  const status = statusFromNativeError(error);
  return status !== null && (status === 429 || (status >= 500 && status <= 599));
}

function wait(ms: number, signal?: AbortSignal): Promise<boolean> {
  return new Promise((resolve) => {
    if (signal?.aborted) return resolve(false);
    const done = (completed: boolean) => {
      clearTimeout(timer);
      signal?.removeEventListener('abort', aborted);
      resolve(completed);
    };
    const aborted = () => done(false);
    const timer = setTimeout(() => done(true), ms);
    signal?.addEventListener('abort', aborted, { once: true });
  });
}

/** Runs `attempt`, retrying as above; an abort ends a wait and passes the last error on. */
export async function withTileRetry<T>(
  attempt: () => Promise<T>,
  signal?: AbortSignal,
  random: () => number = Math.random,
): Promise<T> {
  for (let retry = 0; ; retry += 1) {
    try {
      return await attempt();
    } catch (error) {
      if (retry >= WAITS_MS.length || !retryable(error)) throw error;
      const ms = Math.round(WAITS_MS[retry] * (0.75 + random() * 0.5));
      if (!(await wait(ms, signal))) throw error;
    }
  }
}
