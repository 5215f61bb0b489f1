/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The page's vector readers against GDAL's ogr2ogr and ogrinfo (gdal-bin).
export default defineConfig({
  test: {
    environment: 'jsdom',
    include: ['src/**/*.gdal-test.ts'],
    restoreMocks: true,
    unstubGlobals: true,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
