import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SETTINGS_KEY, updateDesktopSettings } from '../credentials/desktopSettings';
import { loadSavedCredentials } from '../startup/startupRead';
import { resetCredentialStoreForTests } from '../credentials/store';
import { installFakeShell } from '../testing/fakeShell';
import { keyringShell } from '../testing/keyringShell';
import { ssoSignIn } from './awsProfiles';
import {
  connectionForBucket,
  loadConnections,
  normalizeConnection,
  normalizeConnections,
  parseBuckets,
  saveConnections,
  type S3Connection,
} from './s3Connections';
import { clearS3Caches, connectionCredentials, listingNote, listS3, MAX_LISTING_PAGES, s3Url, signedS3Url, testConnection } from './s3Credentials';

function connection(fields: Partial<S3Connection>): S3Connection {
  return normalizeConnection({ id: 's3-test', name: 'Test', ...fields })!;
}

const resolved = (expiration: number | null) => ({
  accessKeyId: 'ASIARESOLVED1234',
  secretAccessKey: 'secret',
  sessionToken: 'token',
  expiration,
  region: 'eu-west-1',
});

beforeEach(() => {
  localStorage.clear();
  resetCredentialStoreForTests();
  clearS3Caches();
});

describe('connections', () => {
  it('reads bucket lists and picks the connection of a bucket', () => {
    expect(parseBuckets('s3://Data/path, logs-* s3a://x.y/z  data bad/ %bad')).toEqual(['Data', 'logs-*', 'x.y', 'data', 'bad']);
    const exact = connection({ id: 'a', buckets: ['logs-2024'] });
    const pattern = connection({ id: 'b', buckets: ['LOGS-*'] });
    const any = connection({ id: 'c', buckets: [] });
    expect(connectionForBucket([pattern, exact, any], 'Logs-2024')?.id).toBe('a');
    expect(connectionForBucket([any, pattern], 'logs-9')?.id).toBe('b');
    expect(connectionForBucket([exact, any], 'other')?.id).toBe('c');
    expect(connectionForBucket([exact], 'other')).toBeNull();
    expect(normalizeConnection({ id: 'x', source: 'bogus', region: ' EU-West-1 ' })).toMatchObject({ source: 'keys', region: 'eu-west-1', name: 'x' });
    expect(normalizeConnection({ id: 'no spaces allowed' })).toBeNull();
    const many = [{ id: 'a' }, { id: 'a', name: 'again' }, ...Array.from({ length: 60 }, (_, i) => ({ id: `c${i}` }))];
    const kept = normalizeConnections(many);
    expect(kept).toHaveLength(50);
    expect(kept.filter((c) => c.id === 'a')).toHaveLength(1);
  });
});

describe('saved connections', () => {
  const reads = (keyring: ReturnType<typeof keyringShell>) =>
    keyring.calls().filter(([cmd]) => cmd === 'secure_store_get_many').map(([, args]) => (args as { accounts: string[] }).accounts);

  it('keep their secrets in the keyring, read back in the one start-up read', async () => {
    const keyring = keyringShell();
    await loadSavedCredentials();
    saveConnections([connection({ id: 'kept', accessKeyId: 'AKIA', secretAccessKey: 'top-secret', sessionToken: 'tok' })]);
    // A second edit right after the first: the write queue leaves the last value.
    saveConnections([connection({ id: 'kept', accessKeyId: 'AKIA', secretAccessKey: 'top-secret-2', sessionToken: 'tok' })]);
    await vi.waitFor(() =>
      expect(Object.fromEntries(keyring.items)).toEqual({ 's3.kept.secretAccessKey': 'top-secret-2', 's3.kept.sessionToken': 'tok' }),
    );
    const stored = localStorage.getItem(SETTINGS_KEY) as string;
    expect(stored).toContain('AKIA');
    expect(stored).not.toContain('top-secret');
    expect(stored).not.toContain('tok"');

    // The next page load reads them with everything else, in one call.
    resetCredentialStoreForTests();
    const next = keyringShell(Object.fromEntries(keyring.items));
    await loadSavedCredentials();
    expect(reads(next)).toHaveLength(1);
    expect(reads(next)[0]).toEqual(expect.arrayContaining(['s3.kept.secretAccessKey', 's3.kept.sessionToken', 'settings.mapboxAccessToken']));
    expect(loadConnections()[0]).toMatchObject({ id: 'kept', secretAccessKey: 'top-secret-2', sessionToken: 'tok' });

    // Removing the connection deletes its keyring items.
    saveConnections([]);
    await vi.waitFor(() => expect(next.items.size).toBe(0));
  });

  it('empty the credential cache when the list changes, and only then', async () => {
    keyringShell({}, { aws_resolve_credentials: () => resolved(Date.now() + 3_600_000) });
    await loadSavedCredentials();
    const invoke = (window as unknown as { __QUILLMOR_INTERNALS__: { invoke: ReturnType<typeof vi.fn> } }).__QUILLMOR_INTERNALS__.invoke;
    const resolutions = () => invoke.mock.calls.filter(([cmd]) => cmd === 'aws_resolve_credentials').length;
    const profile = connection({ source: 'profile', profile: 'dev' });
    saveConnections([profile]);
    await connectionCredentials(profile);
    updateDesktopSettings((s) => ({ ...s, mapboxAccessToken: 'pk.other' }));
    await connectionCredentials(profile);
    expect(resolutions()).toBe(1);
    saveConnections([profile, connection({ id: 'second' })]);
    await connectionCredentials(profile);
    expect(resolutions()).toBe(2);
  });
});

describe('credentials', () => {
  it('uses own keys without asking the shell, and asks for a role', async () => {
    const shell = installFakeShell({ aws_resolve_credentials: () => resolved(null) });
    const own = connection({ accessKeyId: 'AKIA', secretAccessKey: 's', sessionToken: '' });
    expect(await connectionCredentials(own)).toEqual({ accessKeyId: 'AKIA', secretAccessKey: 's' });
    expect(shell.internals.invoke).not.toHaveBeenCalled();
    const role = connection({ accessKeyId: 'AKIA', secretAccessKey: 's', roleArn: 'arn:aws:iam::123456789012:role/r' });
    await connectionCredentials(role);
    expect(shell.internals.invoke.mock.calls[0].slice(0, 2)).toEqual(['aws_resolve_credentials', {
      source: 'keys',
      profile: null,
      keys: { accessKeyId: 'AKIA', secretAccessKey: 's', sessionToken: null },
      role: { roleArn: 'arn:aws:iam::123456789012:role/r', externalId: null },
      region: null,
    }]);
  });

  it('caches per fingerprint, refreshes before expiry and drops failures', async () => {
    let expiration = Date.now() + 3_600_000;
    const shell = installFakeShell({ aws_resolve_credentials: () => resolved(expiration) });
    const profile = connection({ source: 'profile', profile: '' });
    const [a, b] = await Promise.all([connectionCredentials(profile), connectionCredentials(profile)]);
    expect(a).toBe(b);
    expect(shell.internals.invoke).toHaveBeenCalledTimes(1);
    expect(shell.internals.invoke.mock.calls[0][1]).toMatchObject({ source: 'profile', profile: null });
    // 51 minutes on, the entry (refresh 10 minutes before expiry) is stale.
    await connectionCredentials(profile, Date.now() + 51 * 60_000);
    expect(shell.internals.invoke).toHaveBeenCalledTimes(2);
    await connectionCredentials({ ...profile, region: 'us-west-2' });
    expect(shell.internals.invoke).toHaveBeenCalledTimes(3);

    shell.internals.invoke.mockRejectedValueOnce('AWS profile "x" has incomplete access keys.');
    const other = connection({ id: 'other', source: 'profile', profile: 'x' });
    await expect(connectionCredentials(other)).rejects.toBe('AWS profile "x" has incomplete access keys.');
    expiration = Date.now() + 30_000;
    await connectionCredentials(other);
    expect(shell.internals.invoke).toHaveBeenCalledTimes(5);
  });

  it('stops on missing keys, bad role ARNs and desktop-only sources in the browser', async () => {
    await expect(connectionCredentials(connection({ accessKeyId: 'A' }))).rejects.toThrow('S3 connection "Test" has no access key.');
    await expect(
      connectionCredentials(connection({ source: 'anonymous', roleArn: 'arn:aws:iam::123456789012:role/x' })),
    ).resolves.toBeNull();
    await expect(connectionCredentials(connection({ source: 'profile', roleArn: 'arn:aws:iam::1:role/x' }))).rejects.toThrow(
      'S3 connection "Test" has an invalid role ARN.',
    );
    await expect(connectionCredentials(connection({ source: 'environment' }))).rejects.toThrow(
      'S3 connection "Test" uses an AWS profile, the environment, an instance role, or assumes an IAM role, which only the desktop app can do.',
    );
  });
});

describe('signed URLs', () => {
  const own = connection({ accessKeyId: 'AKIA', secretAccessKey: 's', region: 'eu-west-1', buckets: ['bkt'] });

  it('builds virtual-host, path-style and endpoint URLs', () => {
    expect(s3Url(own, 'bkt', 'dir/a b.json', 'eu-west-1')).toBe('https://bkt.s3.eu-west-1.amazonaws.com/dir/a%20b.json');
    expect(s3Url(own, 'b.c', 'k', 'eu-west-1')).toBe('https://s3.eu-west-1.amazonaws.com/b.c/k');
    expect(s3Url({ ...own, endpoint: 'http://127.0.0.1:5055', pathStyle: true }, 'bkt', 'k', 'x')).toBe('http://127.0.0.1:5055/bkt/k');
    expect(s3Url({ ...own, endpoint: 'minio.local:9000' }, 'bkt', '', 'x', { 'list-type': '2' })).toBe('https://bkt.minio.local:9000/?list-type=2');
    for (const bucket of ['attacker.example/', 'user@host', 'b:1', 'logs-*', ''])
      expect(() => s3Url(own, bucket, 'k', 'eu-west-1')).toThrow(`"${bucket}" is not a valid S3 bucket name.`);
  });

  // The URLs botocore 1.43 sends these requests to (a ListObjectsV2 of the
  // bucket, default addressing): virtual hosts only for lower-case DNS names
  // without dots, and China regions in their own domain.
  it.each([
    ['data', 'eu-west-1', 'https://data.s3.eu-west-1.amazonaws.com/'],
    ['Legacy_Bucket', 'eu-west-1', 'https://s3.eu-west-1.amazonaws.com/Legacy_Bucket/'],
    ['UPPER', 'eu-west-1', 'https://s3.eu-west-1.amazonaws.com/UPPER/'],
    ['a_b', 'eu-west-1', 'https://s3.eu-west-1.amazonaws.com/a_b/'],
    ['my.dotted.bucket', 'eu-west-1', 'https://s3.eu-west-1.amazonaws.com/my.dotted.bucket/'],
    ['ab', 'eu-west-1', 'https://s3.eu-west-1.amazonaws.com/ab/'],
    ['-abc', 'eu-west-1', 'https://s3.eu-west-1.amazonaws.com/-abc/'],
    ['192.168.1.1', 'eu-west-1', 'https://s3.eu-west-1.amazonaws.com/192.168.1.1/'],
    ['a'.repeat(63), 'eu-west-1', `https://${'a'.repeat(63)}.s3.eu-west-1.amazonaws.com/`],
    ['a'.repeat(64), 'eu-west-1', `https://s3.eu-west-1.amazonaws.com/${'a'.repeat(64)}/`],
    ['a--b', 'eu-west-1', 'https://a--b.s3.eu-west-1.amazonaws.com/'],
    ['data', 'cn-north-1', 'https://data.s3.cn-north-1.amazonaws.com.cn/'],
    ['my.dotted.bucket', 'cn-north-1', 'https://s3.cn-north-1.amazonaws.com.cn/my.dotted.bucket/'],
    ['Legacy_Bucket', 'cn-northwest-1', 'https://s3.cn-northwest-1.amazonaws.com.cn/Legacy_Bucket/'],
  ])('addresses bucket %s in %s as botocore does', async (bucket, region, expected) => {
    const url = await signedS3Url({ ...own, region }, { bucket, query: { 'list-type': '2' } });
    expect(url.slice(0, url.indexOf('?'))).toBe(expected);
  });

  // The URLs botocore sends a GetObject of key "k/x.tif" to through an
  // endpoint with virtual-host addressing asked for: an IP address (IPv4 in
  // any spelling the URL parser accepts, or IPv6) is addressed path style
  // whatever the bucket; a host name takes the bucket in front of it.
  it.each([
    ['http://192.0.2.10:9000', 'bkt', 'http://192.0.2.10:9000/bkt/k/x.tif'],
    ['http://192.0.2.10:9000', 'my.bucket', 'http://192.0.2.10:9000/my.bucket/k/x.tif'],
    ['http://192.0.2.10:9000', 'Legacy_Bucket', 'http://192.0.2.10:9000/Legacy_Bucket/k/x.tif'],
    ['https://192.0.2.10', 'bkt', 'https://192.0.2.10/bkt/k/x.tif'],
    ['192.0.2.10:9000', 'bkt', 'https://192.0.2.10:9000/bkt/k/x.tif'],
    ['http://127.0.0.1:9000/', 'bkt', 'http://127.0.0.1:9000/bkt/k/x.tif'],
    ['http://10.1:9000', 'bkt', 'http://10.0.0.1:9000/bkt/k/x.tif'],
    ['http://[2001:db8::1]:9000', 'bkt', 'http://[2001:db8::1]:9000/bkt/k/x.tif'],
    ['http://minio.local:9000', 'bkt', 'http://bkt.minio.local:9000/k/x.tif'],
    ['http://minio.local:9000', 'ab', 'http://minio.local:9000/ab/k/x.tif'],
  ])('addresses through endpoint %s bucket %s as botocore does', async (endpoint, bucket, expected) => {
    const url = await signedS3Url({ ...own, endpoint, region: 'us-east-1' }, { bucket, key: 'k/x.tif' });
    expect(url.slice(0, url.indexOf('?'))).toBe(expected);
  });

  it('keeps the bucket name out of the host at an endpoint when it is no lower-case DNS name', () => {
    const http = { ...own, endpoint: 'http://minio.local:9000' };
    expect(s3Url(http, 'Legacy_Bucket', 'k', 'x')).toBe('http://minio.local:9000/Legacy_Bucket/k');
    expect(s3Url(http, 'my.dotted', 'k', 'x')).toBe('http://my.dotted.minio.local:9000/k');
    expect(s3Url({ ...own, endpoint: 'https://minio.local:9000' }, 'my.dotted', 'k', 'x')).toBe('https://minio.local:9000/my.dotted/k');
  });

  it('reuses object URLs and shortens them to the credentials', async () => {
    const first = await signedS3Url(own, { bucket: 'b', key: 'k.json' });
    expect(new URL(first).searchParams.get('X-Amz-Expires')).toBe('43200');
    expect(await signedS3Url(own, { bucket: 'b', key: 'k.json' })).toBe(first);
    const listing = await signedS3Url(own, { bucket: 'b', query: { 'list-type': '2' } });
    expect(new URL(listing).searchParams.get('list-type')).toBe('2');

    installFakeShell({ aws_resolve_credentials: () => resolved(Date.now() + 30_000) });
    const soon = connection({ id: 'soon', source: 'instance', region: 'eu-west-1' });
    const url = new URL(await signedS3Url(soon, { bucket: 'b', key: 'k' }));
    expect(url.searchParams.get('X-Amz-Expires')).toBe('60');
    expect(url.searchParams.get('X-Amz-Security-Token')).toBe('token');

    installFakeShell({ aws_resolve_credentials: () => resolved(Date.now() - 1) });
    const gone = connection({ id: 'gone', source: 'instance', region: 'eu-west-1' });
    await expect(signedS3Url(gone, { bucket: 'b', key: 'k' })).rejects.toThrow('The credentials of S3 connection "Test" have expired.');
    // The expired entry is gone: the next use resolves afresh.
    const again = installFakeShell({ aws_resolve_credentials: () => resolved(Date.now() + 3_600_000) });
    await signedS3Url(gone, { bucket: 'b', key: 'k' });
    expect(again.internals.invoke).toHaveBeenCalledTimes(1);

    const anonymous = connection({ id: 'public', source: 'anonymous', region: 'eu-west-1' });
    expect(await signedS3Url(anonymous, { bucket: 'bkt', key: 'k' })).toBe('https://bkt.s3.eu-west-1.amazonaws.com/k');
  });

  it('signs once more when the caches were emptied while it resolved', async () => {
    let calls = 0;
    installFakeShell({
      aws_resolve_credentials: async () => {
        calls += 1;
        // An SSO sign-in completes while the first resolution is under way.
        if (calls === 1) await Promise.resolve().then(clearS3Caches);
        return { ...resolved(Date.now() + 3_600_000), accessKeyId: `ASIA${calls}` };
      },
    });
    const profile = connection({ id: 'racing', source: 'profile', region: 'eu-west-1' });
    const url = new URL(await signedS3Url(profile, { bucket: 'b', key: 'k' }));
    expect(calls).toBe(2);
    expect(url.searchParams.get('X-Amz-Credential')).toMatch(/^ASIA2\//);
  });

  it('learns a bucket region from the probe', async () => {
    const fetches: string[] = [];
    vi.stubGlobal('fetch', async (url: string) => {
      fetches.push(url);
      if (url.includes('max-keys=0'))
        return new Response('<Error><Code>AuthorizationHeaderMalformed</Code><Region>ap-south-1</Region></Error>', { status: 400 });
      return new Response('<ListBucketResult/>', { status: 200 });
    });
    const noRegion = { ...own, id: 'nr', region: '' };
    const url = await signedS3Url(noRegion, { bucket: 'bkt', key: 'k' });
    expect(url.startsWith('https://bkt.s3.ap-south-1.amazonaws.com/k?')).toBe(true);
    const probe = new URL(fetches[0]);
    expect(probe.host).toBe('bkt.s3.us-east-1.amazonaws.com');
    expect(probe.searchParams.get('X-Amz-Expires')).toBe('300');
    expect(probe.searchParams.get('X-Amz-Credential')).toContain('/us-east-1/s3/');
    await signedS3Url(noRegion, { bucket: 'bkt', key: 'other' });
    expect(fetches).toHaveLength(1);
    await expect(testConnection(noRegion)).resolves.toBe('Connected: listed bucket bkt.');
  });
});

describe('Test connection', () => {
  const xml = (code: string, message: string) => `<Error><Code>${code}</Code><Message>${message}</Message></Error>`;
  const keys = { accessKeyId: 'AKIAEXAMPLE1234', secretAccessKey: 's', region: 'eu-west-1' };

  it.each([
    ['an anonymous connection without a bucket', { source: 'anonymous' as const }, null, 'Anonymous access needs no credentials.'],
    ['keys and only patterns', { ...keys, buckets: ['logs-*'] }, null, 'Credentials resolved (access key …1234). Add a bucket name to test access.'],
    ['a listed bucket', { ...keys, buckets: ['logs-*', 'data'] }, new Response('<ListBucketResult/>'), 'Connected: listed bucket data.'],
  ])('%s', async (_case, fields, answer, shown) => {
    const fetches: string[] = [];
    vi.stubGlobal('fetch', async (url: string) => {
      fetches.push(url);
      return answer;
    });
    await expect(testConnection(connection(fields))).resolves.toBe(shown);
    if (answer) {
      const listed = new URL(fetches[0]).searchParams;
      expect([listed.get('list-type'), listed.get('max-keys'), listed.get('X-Amz-Credential')]).toEqual(['2', '1', expect.stringContaining('AKIAEXAMPLE1234/')]);
    }
    else expect(fetches).toEqual([]);
  });

  it.each([
    [new Response(xml('AccessDenied', 'Access Denied'), { status: 403 }), 'AccessDenied: Access Denied'],
    [new Response('<html>Bad gateway</html>', { status: 502 }), 'S3 answered HTTP 502.'],
  ])('reports a failed listing (%#)', async (answer, shown) => {
    vi.stubGlobal('fetch', async () => answer);
    await expect(testConnection(connection({ ...keys, buckets: ['data'] }))).rejects.toThrow(shown);
  });

  it('always resolves afresh, whatever the connection has cached', async () => {
    const shell = installFakeShell({ aws_resolve_credentials: () => resolved(Date.now() + 3_600_000) });
    const profile = connection({ source: 'profile', profile: 'dev' });
    await connectionCredentials(profile);
    await testConnection(profile);
    await testConnection(profile);
    expect(shell.internals.invoke).toHaveBeenCalledTimes(3);
  });
});

describe('region probes and refusals', () => {
  const own = connection({ id: 'probe', accessKeyId: 'AKIA', secretAccessKey: 's' });
  afterEach(() => vi.useRealTimers());

  it.each([
    ['an error naming no region', 300_000, 'quiet', () => new Response('<Error><Code>AccessDenied</Code></Error>', { status: 403 })],
    ['an unreadable answer', 30_000, 'garbled', () => new Response('gateway trouble', { status: 502 })],
    ['a failed fetch', 30_000, 'unreachable', () => Promise.reject(new TypeError('Failed to fetch'))],
  ])('after %s, backs off for %i ms and keeps no URL signed for the guess', async (_case, backoff, bucket, answer) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2026-01-01T00:00:00Z'));
    let probes = 0;
    vi.stubGlobal('fetch', async () => {
      probes += 1;
      return answer();
    });
    const first = await signedS3Url(own, { bucket, key: 'k' });
    expect(new URL(first).host).toBe(`${bucket}.s3.us-east-1.amazonaws.com`);
    vi.setSystemTime(Date.now() + backoff - 1000);
    const second = await signedS3Url(own, { bucket, key: 'k' });
    expect(probes).toBe(1);
    expect(second).not.toBe(first);
    vi.setSystemTime(Date.now() + 2000);
    await signedS3Url(own, { bucket, key: 'k' });
    expect(probes).toBe(2);
  });

  it('signs object URLs anew when the credentials change or S3 says the token is stale', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2026-01-01T00:00:00Z'));
    let renewals = 0;
    const stale = new TextEncoder().encode('<Error><Code>ExpiredToken</Code><Message>The provided token has expired.</Message></Error>');
    installFakeShell({
      // Session credentials without an expiry, renewed on every resolution.
      aws_resolve_credentials: () => ({ ...resolved(null), sessionToken: `token-${(renewals += 1)}` }),
      fetch_url_response: () => ({ status: 400, content_type: 'application/xml', body: [...stale] }),
    });
    const profile = connection({ id: 'renewed', source: 'profile', region: 'eu-west-1' });
    const token = async () => new URL(await signedS3Url(profile, { bucket: 'data', key: 'k.json' })).searchParams.get('X-Amz-Security-Token');
    expect(await token()).toBe('token-1');
    // 55 minutes on, the credentials were resolved again: the kept URL goes.
    vi.setSystemTime(Date.now() + 55 * 60_000);
    expect(await token()).toBe('token-2');
    expect(await token()).toBe('token-2');
    // S3 answers ExpiredToken (a 400): credentials and kept URLs go at once.
    await expect(listS3(profile, 'data', '')).rejects.toThrow('ExpiredToken: The provided token has expired.');
    expect(await token()).toBe('token-3');
  });

  it('a refused listing makes the next request resolve the credentials again', async () => {
    const denied = new TextEncoder().encode('<Error><Code>ExpiredToken</Code><Message>The token has expired.</Message></Error>');
    const shell = installFakeShell({
      aws_resolve_credentials: () => resolved(Date.now() + 3_600_000),
      fetch_url_response: () => ({ status: 403, content_type: 'application/xml', body: [...denied] }),
    });
    const profile = connection({ id: 'refused', source: 'profile', region: 'eu-west-1' });
    await expect(listS3(profile, 'b', '')).rejects.toThrow('ExpiredToken: The token has expired.');
    await expect(listS3(profile, 'b', '')).rejects.toThrow('ExpiredToken');
    const commands = shell.internals.invoke.mock.calls.map(([cmd]) => cmd);
    expect(commands.filter((cmd) => cmd === 'aws_resolve_credentials')).toHaveLength(2);
    expect(shell.internals.invoke.mock.calls.find(([cmd]) => cmd === 'fetch_url_response')?.[1]).toMatchObject({ timeoutSecs: 30 });
  });
});

describe('listings', () => {
  const own = connection({ id: 'lists', accessKeyId: 'AKIA', secretAccessKey: 's', region: 'eu-west-1' });
  const page = (from: number, count: number, next: string | null) =>
    `<ListBucketResult><IsTruncated>${next ? 'true' : 'false'}</IsTruncated>${next ? `<NextContinuationToken>${next}</NextContinuationToken>` : ''}${Array.from(
      { length: count },
      (_, i) => `<Contents><Key>many/${from + i}.json</Key><Size>1</Size></Contents>`,
    ).join('')}</ListBucketResult>`;

  it('follow continuation tokens up to their bound, and say when they stop', async () => {
    const tokens: (string | null)[] = [];
    vi.stubGlobal('fetch', async (url: string) => {
      const token = new URL(url).searchParams.get('continuation-token');
      tokens.push(token);
      const at = token ? parseInt(token.slice(1), 10) : 0;
      // 2,500 objects in pages of 1,000; the token holds "+" and "/" as S3's do.
      return new Response(page(at, Math.min(1000, 2500 - at), at + 1000 < 2500 ? `t${at + 1000}+/=` : null));
    });
    const listing = await listS3(own, 'data', 'many/');
    expect(listing.objects).toHaveLength(2500);
    expect(new Set(listing.objects.map((o) => o.key)).size).toBe(2500);
    expect(listing.truncated).toBe(false);
    expect(tokens).toEqual([null, 't1000+/=', 't2000+/=']);

    let pages = 0;
    vi.stubGlobal('fetch', async () => new Response(page((pages += 1) * 10, 10, `t${pages}`)));
    const endless = await listS3(own, 'data', 'many/');
    expect(pages).toBe(MAX_LISTING_PAGES);
    expect(endless.objects).toHaveLength(MAX_LISTING_PAGES * 10);
    expect(endless.truncated).toBe(true);
    expect(listingNote(endless)).toBe('Only the first 100 entries of this folder are shown.');
  });

  // Servers that hand back a token they gave before: the listing stops at the
  // repeat, shows each entry once and says how many it shows.
  it.each([
    // token of each page (by the token asked with), entries of each page
    ['the first token again and again', { '': 't1', t1: 't1' }, 3, 'The storage server sent the same continuation token twice, so the listing stopped. Only the first 3 entries of this folder are shown.'],
    ['two tokens in turn', { '': 'a', a: 'b', b: 'a' }, 3, 'The storage server sent the same continuation token twice, so the listing stopped. Only the first 3 entries of this folder are shown.'],
    ['a last page that repeats entries', { '': 'a', a: null }, 3, null],
  ] as const)('stop on %s', async (_, next, shown, note) => {
    let asked = 0;
    vi.stubGlobal('fetch', async (url: string) => {
      asked += 1;
      const token = new URL(url).searchParams.get('continuation-token') ?? '';
      // Every page lists the same three entries: two objects and a folder.
      const following = (next as Record<string, string | null>)[token] ?? null;
      return new Response(
        `<ListBucketResult><IsTruncated>${following ? 'true' : 'false'}</IsTruncated>${following ? `<NextContinuationToken>${following}</NextContinuationToken>` : ''}` +
          '<CommonPrefixes><Prefix>many/sub/</Prefix></CommonPrefixes>' +
          '<Contents><Key>many/0.json</Key><Size>1</Size></Contents><Contents><Key>many/1.json</Key><Size>1</Size></Contents></ListBucketResult>',
      );
    });
    const listing = await listS3(own, 'data', 'many/');
    expect(listing.objects.map((o) => o.key)).toEqual(['many/0.json', 'many/1.json']);
    expect(listing.prefixes).toEqual(['many/sub/']);
    expect(listing.prefixes.length + listing.objects.length).toBe(shown);
    expect(asked).toBeLessThanOrEqual(Object.keys(next).length + 1);
    expect(listingNote(listing)).toBe(note);
  });

  it('name the bucket\'s region when S3 redirects, and show no address or query value from the message', async () => {
    vi.stubGlobal(
      'fetch',
      async () =>
        new Response(
          '<Error><Code>PermanentRedirect</Code><Message>The bucket you are attempting to access must be addressed using the specified endpoint.</Message>' +
            '<Endpoint>data.s3.eu-west-2.amazonaws.com</Endpoint><Bucket>data</Bucket></Error>',
          { status: 301 },
        ),
    );
    await expect(listS3(own, 'data', '')).rejects.toThrow(
      "PermanentRedirect: The bucket you are attempting to access must be addressed using the specified endpoint. The bucket data is in the region eu-west-2: set it as the connection's region.",
    );
    vi.stubGlobal(
      'fetch',
      async () =>
        new Response(
          '<Error><Code>AccessDenied</Code><Message>Denied for https://data.s3.amazonaws.com/k?X-Amz-Security-Token=SECRETTOKEN&amp;x=1 and ' +
            'X-Amz-Credential=AKIASECRET/20260101</Message></Error>',
          { status: 403 },
        ),
    );
    const shown = await listS3(own, 'data', '').catch((error: Error) => error.message);
    expect(shown).toBe('AccessDenied: Denied for … and X-Amz-Credential=…');
  });
});

describe('SSO sign-in', () => {
  it('shows the code, opens the page and polls with the service interval', async () => {
    const answers = ['pending', 'slow_down', 'complete'];
    const shell = installFakeShell({
      aws_sso_login_start: () => ({ loginId: 'id', verificationUri: 'https://device/', userCode: 'ABCD', interval: 0, expiresIn: 600 }),
      aws_sso_login_poll: () => answers.shift(),
      'plugin:opener|open_url': () => null,
    });
    const waits: number[] = [];
    const codes: string[] = [];
    await ssoSignIn('  ', { onCode: (code) => codes.push(code), wait: async (ms) => void waits.push(ms) });
    expect(codes).toEqual(['ABCD']);
    expect(waits).toEqual([1000, 1000, 6000]);
    const calls = shell.internals.invoke.mock.calls.map((call) => call.slice(0, 2));
    expect(calls).toContainEqual(['aws_sso_login_start', { profile: 'default' }]);
    expect(calls).toContainEqual(['plugin:opener|open_url', { url: 'https://device/' }]);
  });

  it('stops with "Sign-in cancelled" when its signal aborts', async () => {
    installFakeShell({
      aws_sso_login_start: () => ({ loginId: 'id', verificationUri: 'https://device/', userCode: 'C', interval: 5, expiresIn: 600 }),
      'plugin:opener|open_url': () => null,
    });
    const abort = new AbortController();
    const signIn = ssoSignIn('dev', { onCode: () => abort.abort(), signal: abort.signal });
    await expect(signIn).rejects.toMatchObject({ name: 'AbortError', message: 'Sign-in cancelled' });
  });

  it('gives up at the deadline and never opens other schemes', async () => {
    let clock = 0;
    const shell = installFakeShell({
      aws_sso_login_start: () => ({ loginId: 'id', verificationUri: 'file:///etc/passwd', userCode: 'C', interval: 5, expiresIn: 12 }),
      aws_sso_login_poll: () => 'pending',
    });
    await expect(
      ssoSignIn('dev', { onCode: () => undefined, now: () => clock, wait: async (ms) => void (clock += ms) }),
    ).rejects.toThrow('The AWS sign-in code expired. Start the sign-in again.');
    expect(shell.internals.invoke.mock.calls.filter(([cmd]) => cmd === 'aws_sso_login_poll')).toHaveLength(3);
    expect(shell.internals.invoke.mock.calls.some(([cmd]) => cmd === 'plugin:opener|open_url')).toBe(false);
  });
});
