// The main window's records view in headless Chromium (the machine's own browser): one draw of
// 200 cards after a load, and a burst of 20 history_record_added events on that full list (drawn
// together at the next frame), as milliseconds of drawing and its layout from the page's
// performance measures.
// The peer is the same 200 cards' text put into one element as plain text, the floor of any
// drawing of them. Run: node bench/records_view.mjs (from the repository root, after `npm ci` in ui/).
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(join(root, 'ui', 'package.json'));
const { chromium } = require('playwright-core');
const { createServer } = await import(require.resolve('vite'));

const ROUNDS = 7;
const CARDS = 200;
const BURST = 20;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const vite = await createServer({ configFile: false, root: join(root, 'ui'), logLevel: 'silent', server: { host: '127.0.0.1', port: 0, hmr: false } });
await vite.listen();
const port = vite.httpServer.address().port;
const browser = await chromium.launch({ executablePath: process.env.VOXELLA_CHROMIUM ?? '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
try {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${port}/src/pages/main/records/testing/records-page.html`);
  await page.waitForFunction(() => document.getElementById('app')?.dataset.ready === 'records', null, { timeout: 60_000 });
  const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

  const full = [];
  const burst = [];
  const burstDraws = [];
  const plain = [];
  for (let i = 0; i < ROUNDS; i++) {
    await page.evaluate(() => window.recordsBench.reset());
    await page.evaluate((n) => window.recordsBench.fill(n), CARDS);
    await frame();
    full.push(...(await page.evaluate(() => window.recordsBench.draws())));
    await page.evaluate(() => window.recordsBench.reset());
    await page.evaluate((n) => window.recordsBench.burst(n), BURST);
    await frame();
    const draws = await page.evaluate(() => window.recordsBench.draws());
    if (draws.length === 0) throw new Error('the burst was never drawn');
    burstDraws.push(draws.length);
    burst.push(draws.reduce((a, b) => a + b, 0));
    plain.push(
      await page.evaluate(() => {
        const text = document.querySelector('.records')?.textContent ?? '';
        const box = document.createElement('div');
        document.body.append(box);
        const t0 = performance.now();
        box.textContent = text;
        void box.offsetHeight;
        const ms = performance.now() - t0;
        box.remove();
        return ms;
      }),
    );
  }
  const cards = await page.evaluate(() => document.querySelectorAll('.records-card').length);
  const f = median(full);
  const b = median(burst);
  const p = median(plain);
  console.log(`records view, ${cards} cards, median of ${ROUNDS} rounds (ms per draw):`);
  console.log(`  draw after a load          ${f.toFixed(2)} ms`);
  console.log(`  a burst of ${BURST} events   ${b.toFixed(2)} ms in ${median(burstDraws)} draw(s)`);
  console.log(`  peer: the same text as one text node  ${p.toFixed(2)} ms   ratio draw/peer ${(f / Math.max(p, 0.001)).toFixed(1)}`);
} finally {
  await browser.close();
  await vite.close();
}
