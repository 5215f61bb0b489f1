import { execFileSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';
import { connectionLabel } from './connectionLabel';

/** Each string's options as libpq reads them (PQconninfoParse, through psycopg); null when libpq refuses it. */
function libpqOptions(connections: string[]): (Record<string, string> | null)[] {
  const script = [
    'import json, sys',
    'from psycopg.conninfo import conninfo_to_dict',
    'def parsed(text):',
    '    try:',
    '        return conninfo_to_dict(text)',
    '    except Exception:',
    '        return None',
    'print(json.dumps([parsed(text) for text in json.load(sys.stdin)]))',
  ].join('\n');
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script], { input: JSON.stringify(connections) }).toString());
}

describe('the label of a connection string', () => {
  it.each([
    ['postgresql://ana:s3cret@db.example:5432/gis?sslmode=require&sslpassword=key&application_name=x',
     'postgresql://ana:****@db.example:5432/gis?sslmode=require&sslpassword=****&application_name=x'],
    ['postgres://ana@db.example/gis', 'postgres://ana@db.example/gis'],
    ['postgres://db.example/gis?PASSWORD=a&password=b', 'postgres://db.example/gis?PASSWORD=****&password=****'],
    // libpq reads a query value up to the next "&": a "#" is part of it.
    ['postgresql:///gis?host=/var/run/postgresql&password=pw#x', 'postgresql:///gis?host=/var/run/postgresql&password=****'],
    ["host=db user=ana password='it''s a secret' dbname=gis", "host=db user=ana password=**** dbname=gis"],
    ["host=db password = 'a b\\'c' sslpassword=k2 dbname=gis", "host=db password = **** sslpassword=**** dbname=gis"],
    ["host=db password='never closed", 'host=db password=****'],
    ['host=db dbname=gis', 'host=db dbname=gis'],
    // libpq percent-decodes query keys, in every form of the URI.
    ['postgresql:///gis?host=/tmp&pass%77ord=pw&sslmode=disable', 'postgresql:///gis?host=/tmp&pass%77ord=****&sslmode=disable'],
    ['postgresql://h1:5432,h2:5433/gis?ssl%50ASSWORD=k&%70assword=pw', 'postgresql://h1:5432,h2:5433/gis?ssl%50ASSWORD=****&%70assword=****'],
    ['postgres://ana:pw@h1,h2/gis?pass%77ord=pw', 'postgres://ana:****@h1,h2/gis?pass%77ord=****'],
    ['postgresql://db.example/gis?pass%77ord=pw', 'postgresql://db.example/gis?pass%77ord=****'],
    ['POSTGRESQL://ana:pw#1@h/gis', 'POSTGRESQL://ana:****@h/gis'],
  ])('%s', (connection, label) => {
    expect(connectionLabel(connection)).toBe(label);
  });

  it('masks exactly what libpq reads as a password', () => {
    const connections = [
      'postgresql://u:S3cret#A@localhost:55432/db',
      'postgresql://u:S3cret?A@localhost:55432/db',
      'postgresql://u:S3cret#A@h1:5432,h2:5433/db',
      'postgresql://u:S3cret?A@h1,h2/db?sslmode=disable',
      'postgresql://u:S3cret?A@[::1]:5432,[fe80::1%25eth0]/db',
      'postgresql://u:pw:with:colons@h/db',
      'postgres://u:p%40ss%2Fw%23@h/db',
      'postgresql://localhost:55432/db?password=S3cret#A',
      'postgresql://h1,h2:5433/db?sslmode=require&password=S3cret?A#B&application_name=x',
      'postgresql://u:S3cret#A@h/db?sslpassword=key#1&password=',
      'postgresql:///db?host=/tmp&pass%77ord=pw#frag',
      'postgresql://[::1]/db?%70assword=x?y',
      "host=db user=ana password='a b\\'c' sslpassword=k\\ 2 dbname=gis",
      'host=db password  =  secret#1?x dbname=gis',
      "password='x'dbname=gis",
      "dbname='postgresql://u:notapassword@h/db' password=pw",
      'host=db dbname=gis',
    ];
    const labels = connections.map(connectionLabel);
    const all = libpqOptions([...connections, ...labels]);
    const read = all.slice(0, connections.length);
    const readLabels = all.slice(connections.length);
    connections.forEach((connection, index) => {
      const options = read[index];
      expect(options, connection).not.toBeNull();
      const expected = { ...options };
      for (const key of ['password', 'sslpassword']) {
        if (key in expected) expected[key] = '****';
        if (options![key]) expect(labels[index], connection).not.toContain(options![key]);
      }
      expect(readLabels[index], `${connection} -> ${labels[index]}`).toEqual(expected);
    });
  });

  it('is the same for strings that differ only in their passwords', () => {
    expect(connectionLabel('postgresql://a:one@h/d')).toBe(connectionLabel('postgresql://a:two@h/d'));
  });
});
