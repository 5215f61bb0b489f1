// The page's SQLite (sql.js, WebAssembly), loaded once on first use.
import type { SqlJsStatic } from 'sql.js';

let sqlJs: Promise<SqlJsStatic> | null = null;
export function loadSqlJs(): Promise<SqlJsStatic> {
  sqlJs ??= Promise.all([import('sql.js'), import('sql.js/dist/sql-wasm-browser.wasm?url')]).then(
    ([module, wasm]) => module.default({ locateFile: () => wasm.default }),
  );
  return sqlJs;
}
