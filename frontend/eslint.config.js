// Lint of the page's imports, not of its style: no module imports itself back
// through others, and the folders of src/ are layered like the native
// libraries, each importing only folders below it.
import { readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { createNodeResolver, importX } from 'eslint-plugin-import-x';
import tseslint from 'typescript-eslint';

const here = fileURLToPath(new URL('.', import.meta.url));

// The folders (and top-level modules) of src/, lowest row first. A folder may
// import from the rows above its own, never from its own row or a row below.
// A new import that the rows forbid either moves code to a lower folder or,
// when nothing below imports the folder, moves the folder down a row.
const ROWS = [
  ['log.ts', 'async', 'notifications', 'layers', 'maplibre', 'sqlite', 'oauth'],
  ['native', 'ui'],
  ['credentials', 'downloads', 'mbtiles', 'policy', 'processingServer', 'webTiles'],
  ['project', 'signIn'],
  ['deepLinks', 'localData', 'postgis'],
  ['fileBrowser', 'ogc', 'servers'],
  ['layerPanel', 'map', 'processing'],
  ['plugins'],
  ['startup'],
  ['cloud'],
  ['addData', 'settings'],
  ['app'],
  ['main.tsx', 'oauth-callback.ts'],
];

// A folder left out of the rows would escape the rule; src/testing holds test doubles only.
const listed = new Set([...ROWS.flat(), 'testing']);
const unlisted = readdirSync(`${here}src`, { withFileTypes: true })
  .filter((entry) => entry.isDirectory() || /(?<!\.d)\.tsx?$/.test(entry.name))
  .map((entry) => entry.name)
  .filter((name) => !listed.has(name));
if (unlisted.length) throw new Error(`eslint.config.js: give ${unlisted.join(', ')} a row in ROWS`);

// Every module but the tests (which may also use the test doubles in src/testing).
const NOT_TEST = '!(*.test|*.gdal-test|*.ogc-test)';

const layerZones = ROWS.flatMap((row, index) => {
  const notBelow = ROWS.slice(index).flat();
  return row.map((folder) => ({
    target: `src/${folder}`,
    from: notBelow.filter((other) => other !== folder).map((other) => `src/${other}`),
    message: `${folder} may import only from the rows above its own in eslint.config.js.`,
  }));
});

export default tseslint.config(
  { ignores: ['dist/', 'placeholder-dist/', 'node_modules/', 'e2e/', '*.config.{js,ts}'] },
  {
    files: ['src/**/*.{ts,tsx}'],
    languageOptions: { parser: tseslint.parser },
    plugins: { 'import-x': importX },
    settings: {
      'import-x/extensions': ['.ts', '.tsx'],
      'import-x/parsers': { '@typescript-eslint/parser': ['.ts', '.tsx'] },
      'import-x/resolver-next': [createNodeResolver({ extensions: ['.ts', '.tsx', '.js', '.json'] })],
    },
    rules: {
      'import-x/no-cycle': ['error', { ignoreExternal: true }],
      'import-x/no-restricted-paths': [
        'error',
        {
          basePath: here,
          zones: [
            ...layerZones,
            {
              // Components hold the interface; what other modules need lives in .ts modules.
              // Hooks (use…) are interface code and may load components.
              target: `src/**/!(*.test|*.gdal-test|*.ogc-test|use[A-Z]*).ts`,
              from: 'src/**/*.tsx',
              message: 'Logic that modules share belongs in a .ts module, not in a component file.',
            },
            {
              target: `src/!(testing)/**/${NOT_TEST}.{ts,tsx}`,
              from: 'src/testing/**',
              message: 'Only tests use the test doubles.',
            },
          ],
        },
      ],
    },
  },
);
