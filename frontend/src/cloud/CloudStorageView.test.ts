import { h, render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeShell } from '../testing/fakeShell';
import { CloudStorageView } from './CloudStorageView';
import { DESKTOP_ONLY_MESSAGE, normalizeConnection, saveConnections } from './s3Connections';

let root: HTMLElement;

beforeEach(() => {
  localStorage.clear();
  root = document.createElement('div');
  document.body.append(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
});

async function show(profile: string, source = 'profile'): Promise<void> {
  saveConnections([normalizeConnection({ id: 's3-a', name: 'Archive', source, profile })!]);
  await act(async () => {
    render(h(CloudStorageView, {}), root);
  });
  // The profile list answers after the first render.
  await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
}

const buttons = () => [...root.querySelectorAll('button')].map((b) => b.textContent);
const text = (selector: string) => root.querySelector(selector)?.textContent ?? null;

describe('Settings → Cloud storage', () => {
  it('in a browser disables the desktop-only sources and marks such a connection', async () => {
    await show('dev');
    const disabled = [...root.querySelectorAll('option')].filter((o) => o.disabled).map((o) => o.value);
    expect(disabled).toEqual(['profile', 'environment', 'instance']);
    expect(root.textContent).toContain(DESKTOP_ONLY_MESSAGE);
    expect(buttons()).not.toContain('Reload profiles from ~/.aws');
    expect(buttons()).not.toContain('Sign in with SSO');
  });

  it.each([
    ['dev', 'Found in your AWS config (IAM Identity Center).', true],
    ['', 'Found in your AWS config (access keys).', false],
    ['absent', null, false],
  ])('in the shell, profile "%s" shows its kind and offers SSO only for SSO profiles', async (profile, hint, sso) => {
    installFakeShell({
      aws_list_profiles: () => [
        { name: 'dev', kind: 'sso' },
        { name: 'default', kind: 'static' },
      ],
    });
    await show(profile);
    expect(text('.cloud-hint')).toBe(hint);
    expect(buttons().includes('Sign in with SSO')).toBe(sso);
    expect([...root.querySelectorAll('datalist option')].map((o) => o.textContent)).toEqual([
      'dev (IAM Identity Center)',
      'default (access keys)',
    ]);
    expect(root.textContent).not.toContain(DESKTOP_ONLY_MESSAGE);
  });

  it('shows a failed profile listing under the profile field', async () => {
    installFakeShell({ aws_list_profiles: () => Promise.reject('The AWS config file could not be read.') });
    await show('dev');
    expect(text('.form-problem')).toBe('The AWS config file could not be read.');
  });
});
