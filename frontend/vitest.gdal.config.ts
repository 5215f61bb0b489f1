/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The page's vector readers against GDAL's ogr2ogr and ogrinfo (gdal-bin), in
// jsdom and in Chromium, one file after the other: each reads a file of more
// than 100 MiB.
export default defineConfig({
  test: {
    environment: 'jsdom',
    include: ['src/**/*.gdal-test.ts'],
    restoreMocks: true,
    unstubGlobals: true,
    testTimeout: 60_000,
    fileParallelism: false,
    hookTimeout: 60_000,
  },
});
