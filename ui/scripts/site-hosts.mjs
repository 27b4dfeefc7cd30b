// Writes src/lib/site-hosts.generated.ts from the program's src/main/site_hosts.h, so the pages
// link to exactly the hosts the main window's URL scope admits. Run by npm install, and by the
// Vite and Vitest configurations before they load a page module.
import { readFileSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const HEADER_PATH = resolve(here, '../../src/main/site_hosts.h');
export const MODULE_PATH = resolve(here, '../src/lib/site-hosts.generated.ts');

// `inline constexpr std::string_view kName = "value";` with a plain literal (no escapes).
const CONSTANT = /^\s*inline\s+constexpr\s+std::string_view\s+(k[A-Za-z0-9]+)\s*=\s*"([^"\\]*)"\s*;/gm;
const PLAIN_VALUE = /^[A-Za-z0-9.:/@_-]+$/;

/** The header's string constants, in their order; throws on a value the pages could not use. */
export function siteConstants(headerText) {
  const found = [];
  for (const [, name, value] of headerText.matchAll(CONSTANT)) {
    if (!PLAIN_VALUE.test(value)) throw new Error(`site_hosts.h: ${name} = "${value}" is not a plain host or address`);
    if (found.some((c) => c.name === name)) throw new Error(`site_hosts.h: ${name} is declared twice`);
    found.push({ name, value });
  }
  if (found.length === 0) throw new Error('site_hosts.h: no host constants found');
  return found;
}

/** The generated module's text: one exported constant per header constant, under the same name. */
export function moduleText(constants) {
  const lines = constants.map(({ name, value }) => `export const ${name} = ${JSON.stringify(value)};`);
  return `// Generated from src/main/site_hosts.h by ui/scripts/site-hosts.mjs; do not edit.\n${lines.join('\n')}\n`;
}

/** Regenerates the module when the header changed it; answers whether the file was written. */
export function writeSiteHostsModule({ header = HEADER_PATH, out = MODULE_PATH } = {}) {
  const text = moduleText(siteConstants(readFileSync(header, 'utf8')));
  if (existsSync(out) && readFileSync(out, 'utf8') === text) return false;
  writeFileSync(out, text);
  return true;
}

if (process.argv[1] && import.meta.url === pathToFileURL(resolve(process.argv[1])).href) writeSiteHostsModule();
