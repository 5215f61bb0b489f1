import { installFakeShell } from './fakeShell';

/** A shell whose keyring is a map; `fail` makes named accounts fail to write. */
export function keyringShell(initial: Record<string, string> = {}, more: Parameters<typeof installFakeShell>[0] = {}) {
  const items = new Map(Object.entries(initial));
  const fail = new Set<string>();
  const shell = installFakeShell({
    secure_store_get_many: (args) =>
      Object.fromEntries((args as { accounts: string[] }).accounts.filter((a) => items.has(a)).map((a) => [a, items.get(a)])),
    secure_store_seal: () => null,
    secure_store_set: (args) => {
      const { account, secret } = args as { account: string; secret: string };
      if (fail.has(account)) throw 'The collection is locked.';
      items.set(account, secret);
      return null;
    },
    secure_store_delete: (args) => {
      const { account } = args as { account: string };
      if (fail.has(account)) throw 'The collection is locked.';
      items.delete(account);
      return null;
    },
    ...more,
  });
  const calls = () => shell.internals.invoke.mock.calls.map(([cmd, args]) => [cmd, args] as const);
  return { items, fail, shell, calls };
}

