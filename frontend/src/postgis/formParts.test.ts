import { describe, expect, it } from 'vitest';
import { connectionStringOf } from './connectionString';
import { foundTablesStatus, tableOptionText } from './spatialTables';

const t = (schema: string, table: string, geometryColumn = 'geom') => ({
  schema,
  table,
  geometryColumn,
  geometryType: 'POINT',
  srid: 4326,
});

describe('the PostgreSQL form', () => {
  it('makes a key=value string of the filled fields, quoted', () => {
    const fields = {
      host: ' db.example ',
      port: '5432',
      database: 'gis',
      user: "o'brien",
      password: "p w\\'",
      sslMode: 'verify-full',
      rootCertificate: '',
    };
    expect(connectionStringOf(fields)).toBe(
      "host='db.example' port='5432' dbname='gis' user='o\\'brien' password='p w\\\\\\'' sslmode='verify-full'",
    );
    expect(connectionStringOf({ ...fields, sslMode: 'verify-ca', rootCertificate: '/etc/ca.pem' })).toContain(
      "sslmode='verify-ca' sslrootcert='/etc/ca.pem'",
    );
  });

  it('names tables by schema unless public, with the column when a table repeats', () => {
    const all = [t('public', 'roads'), t('gis', 'rivers'), t('gis', 'parcels', 'outline'), t('gis', 'parcels', 'centre')];
    expect(all.map((table) => tableOptionText(table, all))).toEqual([
      'roads',
      'gis.rivers',
      'gis.parcels (outline)',
      'gis.parcels (centre)',
    ]);
    expect([0, 1, 2].map(foundTablesStatus)).toEqual([
      'No spatial tables were found in this database.',
      'Found 1 spatial table.',
      'Found 2 spatial tables.',
    ]);
  });
});
