/// <reference types="vitest/config" />
import preact from '@preact/preset-vite';
import { resolve } from 'node:path';
import { defineConfig } from 'vite';

export default defineConfig({
  plugins: [preact()],
  build: {
    // The shell's web view is WebKitGTK 2.50, which runs current JavaScript.
    target: 'es2022',
    // Every engine the page runs in supports module preloading natively.
    modulePreload: { polyfill: false },
    // MapLibre alone is about a megabyte; it loads on demand after the first render.
    chunkSizeWarningLimit: 1200,
    rollupOptions: {
      input: {
        main: resolve(__dirname, 'index.html'),
        'oauth-callback': resolve(__dirname, 'oauth-callback.html'),
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    restoreMocks: true,
    unstubGlobals: true,
    // The readers' larger fixtures take seconds on a busy two-core machine;
    // the 5 s default then fails tests that are only slow.
    testTimeout: 30_000,
  },
});
