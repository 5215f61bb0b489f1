// The page's SQLite for tests under Node: sql.js reads its WebAssembly from
// the package folder. Use as `vi.mock('…/sqlJs', () => import('…/testing/nodeSqlJs'))`.
import initSqlJs from 'sql.js';
import { resolve } from 'node:path';

const SQL = initSqlJs({ locateFile: (name: string) => resolve(__dirname, '../../node_modules/sql.js/dist', name) });

export const loadSqlJs = () => SQL;
