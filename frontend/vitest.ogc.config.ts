/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The page's OGC modules against the loopback MapServer of the tests
// (tools/test-services.sh starts it; QUILLMOR_OGC_URL names another one).
export default defineConfig({
  test: {
    environment: 'jsdom',
    include: ['src/**/*.ogc-test.ts'],
    restoreMocks: true,
    unstubGlobals: true,
    testTimeout: 60_000,
  },
});
