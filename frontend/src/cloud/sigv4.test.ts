import { describe, expect, it } from 'vitest';
import { amzDate, presignUrl, signHeaders, uriEncode } from './sigv4';

// AWS's published signature test suite: AKIDEXAMPLE, 2015-08-30T12:36:00Z,
// us-east-1, service "service".
const suiteKeys = { accessKeyId: 'AKIDEXAMPLE', secretAccessKey: 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY' };
const date = '20150830T123600Z';
const base = { 'X-Amz-Date': date };

describe('signature test suite', () => {
  it.each([
    ['get-vanilla', 'GET', 'https://example.amazonaws.com/', {}, '', '5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31'],
    ['get-vanilla-query-order-key-case', 'GET', 'https://example.amazonaws.com/?Param2=value2&Param1=value1', {}, '',
      'b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500'],
    ['get-slash-dot-slash', 'GET', 'https://example.amazonaws.com/./', {}, '', '5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31'],
    ['get-slashes', 'GET', 'https://example.amazonaws.com//', {}, '', '5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31'],
    ['get-space', 'GET', 'https://example.amazonaws.com/example space/', {}, '',
      '652487583200325589f1fba4c7e578f72c47cb61beeca81406b39ddec1366741'],
    ['get-utf8', 'GET', 'https://example.amazonaws.com/\u1234', {}, '', '8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85'],
    ['get-header-value-trim', 'GET', 'https://example.amazonaws.com/', { 'My-Header1': ' value1', 'My-Header2': ' "a   b   c"' }, '',
      'acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736'],
    ['post-vanilla', 'POST', 'https://example.amazonaws.com/', {}, '', '5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b'],
    ['post-x-www-form-urlencoded', 'POST', 'https://example.amazonaws.com/', { 'Content-Type': 'application/x-www-form-urlencoded' },
      'Param1=value1', 'ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a'],
  ])('%s', async (_name, method, url, headers, body, signature) => {
    const signed = await signHeaders({ method, url, headers: { ...base, ...headers }, body }, suiteKeys, 'us-east-1', 'service', date);
    expect(signed.signature).toBe(signature);
    expect(signed.authorization).toBe(
      `AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, SignedHeaders=${signed.signedHeaders}, Signature=${signature}`,
    );
  });
});

describe('S3 signing', () => {
  it('matches the documented ranged GET example', async () => {
    const signed = await signHeaders(
      {
        method: 'GET',
        url: 'https://examplebucket.s3.amazonaws.com/test.txt',
        headers: {
          Range: 'bytes=0-9',
          'x-amz-content-sha256': 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855',
          'x-amz-date': '20130524T000000Z',
        },
        normalizePath: false,
      },
      { accessKeyId: 'AKIAIOSFODNN7EXAMPLE', secretAccessKey: 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY' },
      'us-east-1',
      's3',
      '20130524T000000Z',
    );
    expect(signed.signedHeaders).toBe('host;range;x-amz-content-sha256;x-amz-date');
    expect(signed.signature).toBe('f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41');
  });


  it('matches the documented presigned URL example', async () => {
    const url = await presignUrl(
      'https://examplebucket.s3.amazonaws.com/test.txt',
      { accessKeyId: 'AKIAIOSFODNN7EXAMPLE', secretAccessKey: 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY' },
      'us-east-1',
      86400,
      '20130524T000000Z',
    );
    expect(url).toBe(
      'https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256' +
        '&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z' +
        '&X-Amz-Expires=86400&X-Amz-SignedHeaders=host' +
        '&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404',
    );
  });

  it('signs the session token and keeps other parameters', async () => {
    const url = new URL(
      await presignUrl(
        'https://b.s3.eu-west-1.amazonaws.com/?list-type=2&prefix=a%20b%2B',
        { accessKeyId: 'A', secretAccessKey: 'S', sessionToken: 'tok/en+=' },
        'eu-west-1',
        300,
        '20240101T000000Z',
      ),
    );
    expect(url.searchParams.get('X-Amz-Security-Token')).toBe('tok/en+=');
    expect(url.searchParams.get('prefix')).toBe('a b+');
    expect(url.search).toContain('prefix=a%20b%2B');
    expect(url.searchParams.get('X-Amz-Signature')).toMatch(/^[0-9a-f]{64}$/);
  });

  it('encodes like AWS', () => {
    expect(uriEncode('a b+/~=é')).toBe('a%20b%2B%2F~%3D%C3%A9');
    expect(uriEncode('dir/file name', true)).toBe('dir/file%20name');
    expect(amzDate(new Date('2015-08-30T12:36:00.123Z'))).toBe('20150830T123600Z');
  });
});
