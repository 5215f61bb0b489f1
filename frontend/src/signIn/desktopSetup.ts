// The page's desktop set-up: the deep-link listener, the share transport and
// the deployment policy. Sign-ins that need a return wait for it first; when
// it failed, desktop sign-in cannot start.

let setup: Promise<void> | null = null;

export function setDesktopSetup(work: Promise<void>): void {
  setup = work;
  setup.catch(() => undefined);
}

/** Resolves once the set-up is done; rejects when it failed or never ran. */
export function waitForDesktopSetup(): Promise<void> {
  return setup ?? Promise.reject(new Error('The desktop set-up did not run.'));
}

export function resetDesktopSetupForTests(): void {
  setup = null;
}
