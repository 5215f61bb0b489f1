// The AWS profiles of the user's config files and the AWS SSO device sign-in,
// both through the desktop shell.
import { invoke, isNativeShell } from '../native/bridge';
import { clearS3Caches } from './s3Credentials';

export type AwsProfileKind = 'static' | 'sso' | 'process' | 'role' | 'other';

export interface AwsProfileSummary {
  name: string;
  kind: AwsProfileKind;
  region?: string;
}

export const PROFILE_KIND_LABELS: Record<AwsProfileKind, string> = {
  static: 'access keys',
  sso: 'IAM Identity Center',
  process: 'credential process',
  role: 'assume role',
  other: 'other',
};

/** The profiles of ~/.aws; none outside the desktop shell. */
export async function listAwsProfiles(): Promise<AwsProfileSummary[]> {
  if (!isNativeShell()) return [];
  return invoke<AwsProfileSummary[]>('aws_list_profiles');
}

interface SsoStart {
  loginId: string;
  verificationUri: string;
  userCode: string;
  interval: number;
  expiresIn: number;
}

export interface SsoSignInHooks {
  /** Called with the code to show and a way to open the sign-in page again. */
  onCode(userCode: string, openAgain: () => void): void;
  signal?: AbortSignal;
  /** Tests replace the clock and the wait. */
  now?: () => number;
  wait?: (ms: number, signal?: AbortSignal) => Promise<void>;
}

/** Opens an http or https address in the system browser. */
export function openInBrowser(url: string): void {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return;
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return;
  invoke('plugin:opener|open_url', { url: parsed.toString() }).catch(() => undefined);
}

function abortError(): Error {
  const error = new Error('Sign-in cancelled');
  error.name = 'AbortError';
  return error;
}

function delay(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(abortError());
    const timer = setTimeout(resolve, ms);
    signal?.addEventListener('abort', () => {
      clearTimeout(timer);
      reject(abortError());
    }, { once: true });
  });
}

/** Signs a profile in with AWS SSO: shows the code, opens the browser, polls until done. */
export async function ssoSignIn(profile: string, hooks: SsoSignInHooks): Promise<void> {
  const now = hooks.now ?? Date.now;
  const wait = hooks.wait ?? delay;
  const start = await invoke<SsoStart>('aws_sso_login_start', { profile: profile.trim() || 'default' });
  const open = () => openInBrowser(start.verificationUri);
  hooks.onCode(start.userCode, open);
  open();
  let interval = Math.max(1, start.interval) * 1000;
  const deadline = now() + start.expiresIn * 1000;
  while (now() < deadline) {
    await wait(interval, hooks.signal);
    const answer = await invoke<string>('aws_sso_login_poll', { loginId: start.loginId });
    if (answer === 'complete') {
      clearS3Caches();
      return;
    }
    if (answer === 'slow_down') interval += 5000;
  }
  throw new Error('The AWS sign-in code expired. Start the sign-in again.');
}
