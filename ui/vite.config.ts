import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { defineConfig } from 'vite';
import { writeSiteHostsModule } from './scripts/site-hosts.mjs';

// One entry per window; the program serves the built files from inside the executable.
const pages = ['index', 'capsule', 'result-card', 'agent-card', 'tray-popup'];

// The pages' own version, shown when the program's status cannot be read.
const version: string = JSON.parse(readFileSync(resolve(__dirname, 'package.json'), 'utf8')).version;

// The pages' outside addresses come from the program's header; made before any module loads.
writeSiteHostsModule();

export default defineConfig({
  root: __dirname,
  define: { __APP_VERSION__: JSON.stringify(version) },
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The pages load under a policy that allows scripts from their own origin only.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      input: Object.fromEntries(pages.map((p) => [p, resolve(__dirname, `${p}.html`)])),
    },
  },
});
