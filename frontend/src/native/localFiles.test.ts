import { describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../testing/fakeShell';
import { nativeVectorAttempt, readLocalBytes, readLocalText, readShapefileSiblings, VectorLoadCancelledError } from './localFiles';

describe('the shared local reads', () => {
  it('use the file-system plugin when it admits the path', async () => {
    const shell = installFakeShell({ 'plugin:fs|read_file': () => [7, 8] });
    expect(await readLocalBytes('/d/a.geojson')).toEqual(new Uint8Array([7, 8]));
    expect(shell.internals.invoke).toHaveBeenCalledTimes(1);
  });

  it('retry once through read_local_file when the plugin refuses, in the shell', async () => {
    const shell = installFakeShell({ read_local_file: () => new TextEncoder().encode('{"a":1}').buffer });
    expect(await readLocalText('/d/a.geojson')).toBe('{"a":1}');
    expect(shell.internals.invoke).toHaveBeenLastCalledWith('read_local_file', { path: '/d/a.geojson' }, undefined);
  });

  it('read a GeoPackage through read_local_file, which reads it as SQLite sees it, in the shell', async () => {
    const shell = installFakeShell({ 'plugin:fs|read_file': () => [1], read_local_file: () => new Uint8Array([2]).buffer });
    expect(await readLocalBytes('/d/Roads.GPKG')).toEqual(new Uint8Array([2]));
    expect(shell.internals.invoke).toHaveBeenCalledTimes(1);
  });

  it('fail on text that is not UTF-8 instead of replacing it', async () => {
    installFakeShell({ read_local_file: () => new Uint8Array([0xff, 0xfe]).buffer });
    await expect(readLocalText('/d/a.csv')).rejects.toThrow();
  });

  it('outside the shell, the refusal is final', async () => {
    await expect(readLocalBytes('/d/a.geojson')).rejects.toThrow('requires Quillmor Desktop');
  });
});

describe('shapefile companions', () => {
  it('become byte arrays with their extension', async () => {
    installFakeShell({ read_shapefile_siblings: () => [{ name: 'Roads.dbf', data: [1, 2] }] });
    expect(await readShapefileSiblings('/d/Roads.shp')).toEqual([
      { name: 'Roads.dbf', extension: 'dbf', data: new Uint8Array([1, 2]) },
    ]);
  });

  it('arrive as one raw body: a line naming the files and sizes, then their bytes', async () => {
    const line = new TextEncoder().encode('[{"name":"Roads.dbf","size":2},{"name":"Roads.prj","size":3}]\n');
    const body = new Uint8Array([...line, 1, 2, 80, 82, 74]);
    installFakeShell({ read_shapefile_siblings: () => body.buffer });
    expect(await readShapefileSiblings('/d/Roads.shp')).toEqual([
      { name: 'Roads.dbf', extension: 'dbf', data: new Uint8Array([1, 2]) },
      { name: 'Roads.prj', extension: 'prj', data: new Uint8Array([80, 82, 74]) },
    ]);
    installFakeShell({ read_shapefile_siblings: () => body.slice(0, -1).buffer });
    await expect(readShapefileSiblings('/d/Roads.shp')).rejects.toThrow('arrived incomplete');
  });
});

describe('the native vector attempt', () => {
  it('gives no data when the engine is off, with one warning', async () => {
    installFakeShell();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(await nativeVectorAttempt('/d/a.gpkg')).toEqual({ data: null, counted: false });
    expect(warn).toHaveBeenCalledWith('[Quillmor] Native DuckDB vector load failed; falling back to DuckDB-WASM.');
  });

  it('asks before loading a large dataset and stops on "no"', async () => {
    installFakeShell({ count_native_vector_file_features: () => 100_000 });
    const question = vi.fn(() => false);
    await expect(nativeVectorAttempt('/d/big.gpkg', { largeDatasetQuestion: question })).rejects.toBeInstanceOf(
      VectorLoadCancelledError,
    );
    expect(question).toHaveBeenCalledWith({ name: 'big.gpkg', featureCount: 100_000 });
  });

  it('answers the native FeatureCollection, trimming the layer it was asked for', async () => {
    const collection = { type: 'FeatureCollection', features: [] };
    const shell = installFakeShell({ count_native_vector_file_features: () => 3, load_native_vector_file: () => collection });
    const result = await nativeVectorAttempt('/d/a.gpkg', { layer: ' roads ', largeDatasetQuestion: () => true });
    expect(result).toEqual({ data: collection, counted: true });
    expect(shell.internals.invoke).toHaveBeenLastCalledWith('load_native_vector_file', { path: '/d/a.gpkg', layer: 'roads' }, undefined);
  });
});
