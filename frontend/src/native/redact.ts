// Redaction of addresses before they reach the diagnostics log: user names and
// passwords, and the values of query keys that may carry credentials.

const CREDENTIAL_KEYS = new Set(
  [
    'requestHeaders', 'headers', 'authorization', 'apiKey', 'apiKeys', 'accessToken', 'token', 'password',
    'clientSecret', 'connectionString', 'secret', 'bearer', 'auth', 'authKey', 'sasToken', 'subscriptionKey',
    'signature', 'pwd', 'key', 'sig', 'se', 'sp', 'sv', 'sr', 'st', 'skoid',
  ].map((key) => key.toLowerCase()),
);

/** Compared case-blind with "-" and "_" ignored; every "x-amz-" key counts. */
export function isCredentialKey(name: string): boolean {
  const lower = name.toLowerCase();
  return lower.startsWith('x-amz-') || CREDENTIAL_KEYS.has(lower.replace(/[-_]/g, ''));
}

function decodedKey(raw: string): string {
  try {
    return decodeURIComponent(raw.replace(/\+/g, ' '));
  } catch {
    return raw;
  }
}

/** The address with the value of every query key that `matches` replaced. */
export function replaceQueryValues(url: string, matches: (key: string) => boolean, replacement: string): string {
  const query = url.indexOf('?');
  if (query < 0) return url;
  const hash = url.indexOf('#', query);
  const end = hash < 0 ? url.length : hash;
  const pairs = url
    .slice(query + 1, end)
    .split('&')
    .map((pair) => {
      const equals = pair.indexOf('=');
      const key = equals < 0 ? pair : pair.slice(0, equals);
      return equals >= 0 && matches(decodedKey(key)) ? `${key}=${replacement}` : pair;
    });
  return `${url.slice(0, query + 1)}${pairs.join('&')}${url.slice(end)}`;
}

const USER_INFO = /^([a-z][a-z0-9+.-]*:\/\/)[^/?#@]*@/i;

/** The address as the diagnostics record keeps it: no user name or password, credential values "[redacted]". */
export function redactUrl(url: string): string {
  return replaceQueryValues(url.replace(USER_INFO, '$1'), isCredentialKey, '[redacted]');
}

const URL_IN_TEXT = /\bhttps?:\/\/[^\s"'<>()]+/gi;

/** Every http(s) address in `text` with its credential values redacted and its user part replaced by "[credentials]". */
export function redactText(text: string): string {
  return text.replace(URL_IN_TEXT, (url) =>
    replaceQueryValues(url.replace(USER_INFO, '$1[credentials]@'), isCredentialKey, '[redacted]'),
  );
}

/** Applies `replace` to every http(s) address found in `text`. */
export function mapUrlsInText(text: string, replace: (url: string) => string): string {
  return text.replace(URL_IN_TEXT, replace);
}

/** `text` with every address blanked, for classifying messages by their own words. */
export function withoutUrls(text: string): string {
  return text.replace(URL_IN_TEXT, ' ');
}
