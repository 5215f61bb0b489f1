// The spatial tables a connection lists, and the texts the form shows for them.

export interface SpatialTable {
  schema: string;
  table: string;
  geometryColumn: string;
  geometryType: string;
  srid: number;
}

/** A table is identified by schema, table and geometry column. */
export function tableKey(table: Pick<SpatialTable, 'schema' | 'table' | 'geometryColumn'>): string {
  return JSON.stringify([table.schema, table.table, table.geometryColumn]);
}

/**
 * The option text of each table: the name, after its schema and a "." unless
 * the schema is "public", and followed by the geometry column in parentheses
 * when the same schema and table appear more than once.
 */
export function tableOptionText(table: SpatialTable, all: SpatialTable[]): string {
  const name = table.schema === 'public' ? table.table : `${table.schema}.${table.table}`;
  const repeated = all.filter((other) => other.schema === table.schema && other.table === table.table).length > 1;
  return repeated ? `${name} (${table.geometryColumn})` : name;
}

export function foundTablesStatus(count: number): string {
  if (count === 0) return 'No spatial tables were found in this database.';
  return count === 1 ? 'Found 1 spatial table.' : `Found ${count} spatial tables.`;
}
