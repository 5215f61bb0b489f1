// S3 object URLs signed in the page against botocore's own presigned URLs
// (python3-botocore, with its clock held at one time): the same signature and
// the same object key on the wire, for keys of every kind, among them keys
// with "." and ".." segments that a URL parser would fold away.
import { execFileSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';
import { normalizeConnection, type S3Connection } from './s3Connections';
import { s3Url } from './s3Credentials';
import { presignUrl } from './sigv4';

const DOT_SEGMENT_KEYS = [
  'a/../b',
  '../otherbkt/x.json',
  './a',
  'a/./b',
  'a/..',
  '..',
  '.',
  'a/b/../../c',
  'a//../b',
  '../../x',
];
const OTHER_KEYS = [
  'plain.json',
  'dir/with space.json',
  'plus+sign',
  'tilde~name',
  'a//b',
  'ünïcödé/ß.json',
  '%20literal',
  "punct!$&'()*,;=:@[]",
  'dir/',
  '..a/b..',
  '.../x',
  'a/.hidden/..b',
];

const keys = { accessKeyId: 'AKIAEXAMPLE', secretAccessKey: 'secret/key+x' };
const DATE = '20240101T000000Z';

const BOTOCORE = `
import datetime, json, sys
from unittest import mock
import botocore.session
from botocore.config import Config
cases = json.load(sys.stdin)
session = botocore.session.get_session()
out = []
with mock.patch('botocore.auth.get_current_datetime', return_value=datetime.datetime(2024, 1, 1)):
    for case in cases:
        client = session.create_client('s3', region_name='eu-west-1', endpoint_url=case['endpoint'],
            aws_access_key_id='${keys.accessKeyId}', aws_secret_access_key='${keys.secretAccessKey}',
            config=Config(s3={'addressing_style': case['style']}, signature_version='s3v4'))
        out.append(client.generate_presigned_url('get_object', Params={'Bucket': 'bkt', 'Key': case['key']},
            ExpiresIn=300))
print(json.dumps(out))
`;

interface Style {
  style: 'path' | 'virtual';
  endpoint: string | null;
  connection: S3Connection;
}

const styles: Style[] = [
  {
    style: 'path',
    endpoint: 'http://127.0.0.1:9000',
    connection: normalizeConnection({ id: 's3-p', name: 'P', endpoint: 'http://127.0.0.1:9000', pathStyle: true })!,
  },
  { style: 'virtual', endpoint: null, connection: normalizeConnection({ id: 's3-v', name: 'V' })! },
];

/** The path as sent, decoded: what S3 takes the bucket and key from. */
function decodedPath(url: string): string {
  return decodeURIComponent(/^\w+:\/\/[^/?]*([^?]*)/.exec(url)![1]);
}

describe('S3 keys signed as botocore signs them', () => {
  const cases = styles.flatMap((style) =>
    [...DOT_SEGMENT_KEYS, ...OTHER_KEYS].map((key) => ({ key, style: style.style, endpoint: style.endpoint, connection: style.connection })),
  );
  const botocore: string[] = JSON.parse(
    execFileSync('python3', ['-c', BOTOCORE], {
      input: JSON.stringify(cases.map(({ key, style, endpoint }) => ({ key, style, endpoint }))),
      encoding: 'utf8',
    }),
  );

  it.each(cases.map((c, i) => [c.style, c.key, i] as const))('%s style, key %s', async (_style, key, index) => {
    const c = cases[index];
    const page = await presignUrl(s3Url(c.connection, 'bkt', key, 'eu-west-1'), keys, 'eu-west-1', 300, DATE);
    const theirs = botocore[index];
    expect(new URL(page).origin).toBe(new URL(theirs).origin);
    // The key reaches S3 as written, in the bucket named.
    expect(decodedPath(page)).toBe(decodedPath(theirs));
    expect(decodedPath(page)).toBe(c.style === 'path' ? `/bkt/${key}` : `/${key}`);
    expect(page.split('?')[1]).toBe(theirs.split('?')[1]);
  });
});
