import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';
import { writeSiteHostsModule } from './scripts/site-hosts.mjs';

const version: string = JSON.parse(readFileSync(resolve(__dirname, 'package.json'), 'utf8')).version;

// The pages' outside addresses come from the program's header; made before any module loads.
writeSiteHostsModule();

export default defineConfig({
  define: { __APP_VERSION__: JSON.stringify(version) },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
    // A case that imports a whole page's modules can take seconds on a loaded 2-core machine; the
    // cases' own waits run on fake timers, so this bound only guards against a hang.
    testTimeout: 30_000,
  },
});
