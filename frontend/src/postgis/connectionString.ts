// A PostgreSQL connection string made from the form's separate fields.

export interface ConnectionFields {
  host: string;
  port: string;
  database: string;
  user: string;
  password: string;
  sslMode: string;
  /** The root certificate file for the verifying modes; blank: the system's authorities. */
  rootCertificate: string;
}

export const SSL_MODES: { value: string; label: string }[] = [
  { value: 'prefer', label: 'Prefer (encrypted when the server offers it)' },
  { value: 'require', label: 'Require (encrypted, certificate not checked)' },
  { value: 'verify-ca', label: 'Verify CA (encrypted, certificate authority checked)' },
  { value: 'verify-full', label: 'Verify full (certificate authority and host name checked)' },
  { value: 'disable', label: 'Disable (not encrypted)' },
];

function quoted(value: string): string {
  return `'${value.replace(/[\\']/g, (c) => `\\${c}`)}'`;
}

/** The key=value string for the fields; blank fields are left out. */
export function connectionStringOf(fields: ConnectionFields): string {
  const pairs: [string, string][] = [
    ['host', fields.host.trim()],
    ['port', fields.port.trim()],
    ['dbname', fields.database.trim()],
    ['user', fields.user.trim()],
    ['password', fields.password],
    ['sslmode', fields.sslMode],
  ];
  if (fields.sslMode.startsWith('verify-')) pairs.push(['sslrootcert', fields.rootCertificate.trim()]);
  return pairs
    .filter(([, value]) => value !== '')
    .map(([key, value]) => `${key}=${quoted(value)}`)
    .join(' ');
}
