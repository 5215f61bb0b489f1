import { afterEach, expect, it, vi } from 'vitest';
import { installFakeShell } from '../testing/fakeShell';
import { assistantSettings, buildRuntimeEnvironment, OS_ENV_NAMES, readOsEnvironment, resetOsEnvironment, updateRuntimeEnvironment } from './osEnvironment';

afterEach(() => {
  resetOsEnvironment();
  vi.unstubAllGlobals();
});

it('asks for exactly the 18 names once, and keeps the answer off window', async () => {
  const shell = installFakeShell({ read_env_vars: () => ({ OPENAI_API_KEY: 'sk' }) });
  await Promise.all([readOsEnvironment(), readOsEnvironment()]);
  expect(shell.internals.invoke).toHaveBeenCalledTimes(1);
  expect(shell.internals.invoke).toHaveBeenCalledWith('read_env_vars', { names: [...OS_ENV_NAMES] }, undefined);
  expect(OS_ENV_NAMES).toHaveLength(18);
  expect(OS_ENV_NAMES).not.toContain('OLLAMA_HOST');
  expect(updateRuntimeEnvironment({})).toEqual({ OPENAI_API_KEY: 'sk' });
  expect('__QUILLMOR_OS_ENV__' in window).toBe(false);
  expect('__QUILLMOR_RUNTIME_ENV__' in window).toBe(false);
});

it('forgets a failed read so the next request asks again', async () => {
  let calls = 0;
  installFakeShell({ read_env_vars: () => (++calls === 1 ? Promise.reject('busy') : { TAVILY_API_KEY: 't' }) });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  expect(await readOsEnvironment()).toEqual({});
  expect(await readOsEnvironment()).toEqual({ TAVILY_API_KEY: 't' });
});

it('lets user variables and AI settings replace OS values of the same alias group', () => {
  const env = buildRuntimeEnvironment({
    base: { GEMINI_API_KEY: 'os', OLLAMA_BASE_URL: 'os-host', ANTHROPIC_API_KEY: 'os-a' },
    userVariables: { GOOGLE_API_KEY: 'mine' },
    aiProviders: { OLLAMA_HOST: 'settings-host' },
  });
  expect(env).toEqual({ ANTHROPIC_API_KEY: 'os-a', GOOGLE_API_KEY: 'mine', OLLAMA_HOST: 'settings-host' });
});

it('announces a changed runtime environment by names only', () => {
  const seen: unknown[] = [];
  window.addEventListener('quillmor:runtime-env-change', (e) => seen.push((e as CustomEvent).detail));
  updateRuntimeEnvironment({});
  updateRuntimeEnvironment({ userVariables: { OPENAI_API_KEY: 'secret' } });
  expect(seen).toEqual([{ names: ['OPENAI_API_KEY'] }]);
});

it('picks the assistant provider, model, keys and Ollama address', () => {
  expect(assistantSettings({ QUILLMOR_ASSISTANT_PROVIDER: 'Anthropic', ANTHROPIC_API_KEY: 'a' })).toMatchObject({ provider: 'anthropic', apiKey: 'a' });
  expect(assistantSettings({ GOOGLE_GENAI_API_KEY: 'g', OPENAI_API_KEY: 'o' })).toMatchObject({ provider: 'google', apiKey: 'g' });
  expect(assistantSettings({ OLLAMA_HOST: 'box:11434', OLLAMA_MODEL: 'm' })).toMatchObject({
    provider: 'ollama', model: 'm', ollamaUrl: 'http://box:11434/v1',
  });
  expect(assistantSettings({ QUILLMOR_ASSISTANT_PROVIDER: 'nope' }).provider).toBeNull();
});
