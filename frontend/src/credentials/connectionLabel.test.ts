import { describe, expect, it } from 'vitest';
import { connectionLabel } from './connectionLabel';

describe('the label of a connection string', () => {
  it.each([
    ['postgresql://ana:s3cret@db.example:5432/gis?sslmode=require&sslpassword=key&application_name=x',
     'postgresql://ana:****@db.example:5432/gis?sslmode=require&sslpassword=****&application_name=x'],
    ['postgres://ana@db.example/gis', 'postgres://ana@db.example/gis'],
    ['postgres://db.example/gis?PASSWORD=a&password=b', 'postgres://db.example/gis?PASSWORD=****&password=****'],
    // No host: the text itself is masked.
    ['postgresql:///gis?host=/var/run/postgresql&password=pw#x', 'postgresql:///gis?host=/var/run/postgresql&password=****#x'],
    ["host=db user=ana password='it''s a secret' dbname=gis", "host=db user=ana password=**** dbname=gis"],
    ["host=db password = 'a b\\'c' sslpassword=k2 dbname=gis", "host=db password = **** sslpassword=**** dbname=gis"],
    ["host=db password='never closed", 'host=db password=****'],
    ['host=db dbname=gis', 'host=db dbname=gis'],
    // libpq percent-decodes query keys, in every form of the URI.
    ['postgresql:///gis?host=/tmp&pass%77ord=pw&sslmode=disable', 'postgresql:///gis?host=/tmp&pass%77ord=****&sslmode=disable'],
    ['postgresql://h1:5432,h2:5433/gis?ssl%50ASSWORD=k&%70assword=pw', 'postgresql://h1:5432,h2:5433/gis?ssl%50ASSWORD=****&%70assword=****'],
    ['postgres://ana:pw@h1,h2/gis?pass%77ord=pw', 'postgres://ana:****@h1,h2/gis?password=****'],
    ['postgresql://db.example/gis?pass%77ord=pw', 'postgresql://db.example/gis?password=****'],
  ])('%s', (connection, label) => {
    expect(connectionLabel(connection)).toBe(label);
  });

  it('is the same for strings that differ only in their passwords', () => {
    expect(connectionLabel('postgresql://a:one@h/d')).toBe(connectionLabel('postgresql://a:two@h/d'));
  });
});
