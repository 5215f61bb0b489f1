import { logFailure } from '../log';
import { invoke, isNativeShell } from '../native/bridge';

export interface ConfigDocument {
  value: unknown;
  /** True when the shell supplied the document rather than the file beside the page. */
  fromDesktop: boolean;
}

async function fetchJson(path: string): Promise<unknown> {
  const response = await fetch(path, { cache: 'no-store' });
  if (!response.ok) throw new Error(`${path} answered with status ${response.status}.`);
  return response.json();
}

async function readFromDesktop(command: string): Promise<unknown> {
  const answer = await invoke(command);
  return typeof answer === 'string' ? JSON.parse(answer) : answer;
}

/**
 * Reads a configuration document: in the shell from the native command, and
 * from the JSON file served beside the page when there is no shell, the shell
 * has none (null) or the command fails.
 */
export async function readConfig(command: string, path: string): Promise<ConfigDocument> {
  if (isNativeShell()) {
    try {
      const value = await readFromDesktop(command);
      if (value !== null && value !== undefined) return { value, fromDesktop: true };
    } catch (error) {
      logFailure(`${command} failed, reading ${path} instead`, error);
    }
  }
  return { value: await fetchJson(path), fromDesktop: false };
}
