// The program's real commands for tests in Node: one headless program
// (quillmor-invoke --serve, in a throw-away application folder) answers every
// invoke, refusals included, as the shell would answer the page.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { createInterface } from 'node:readline';

/** The headless program: QUILLMOR_INVOKE, or the build folder's. */
export function invokeProgram(): string | null {
  const named = process.env.QUILLMOR_INVOKE;
  if (named) return named;
  const built = resolve(__dirname, '../../../build/quillmor-invoke');
  return existsSync(built) ? built : null;
}

type Answer = { value?: unknown; bytes?: string; error?: string };

export interface NativeCommands {
  /** Runs a command; resolves with its JSON answer or its raw bytes (an ArrayBuffer), rejects with its error text. */
  invoke(command: string, args?: unknown): Promise<unknown>;
  /** The next open dialog answers these paths, as though the user picked them. */
  pick(paths: string[]): Promise<void>;
  close(): Promise<void>;
}

export function startNativeCommands(program: string): NativeCommands {
  const child: ChildProcessWithoutNullStreams = spawn(program, ['--serve'], { stdio: ['pipe', 'pipe', 'pipe'] });
  const waiting = new Map<number, (answer: Answer) => void>();
  let next = 1;
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr = (stderr + String(chunk)).slice(-4000)));
  createInterface({ input: child.stdout, crlfDelay: Infinity }).on('line', (line) => {
    const answer = JSON.parse(line) as Answer & { id: number };
    waiting.get(answer.id)?.(answer);
    waiting.delete(answer.id);
  });
  const exited = new Promise<void>((done) => child.on('exit', () => done()));
  child.on('exit', (code) => {
    for (const settle of waiting.values()) settle({ error: `quillmor-invoke ended (${code}): ${stderr}` });
    waiting.clear();
  });
  const send = (request: Record<string, unknown>) =>
    new Promise<Answer>((settle) => {
      const id = next++;
      waiting.set(id, settle);
      child.stdin.write(`${JSON.stringify({ id, ...request })}\n`);
    });
  return {
    async invoke(command, args = {}) {
      const answer = await send({ command, args });
      if (answer.error !== undefined) throw answer.error;
      if (answer.bytes !== undefined) {
        const bytes = Buffer.from(answer.bytes, 'base64');
        return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
      }
      return answer.value;
    },
    async pick(paths) {
      await send({ pick: paths });
    },
    async close() {
      child.stdin.end();
      await exited;
    },
  };
}
