// The agent card's answer rendering in headless Chromium (the machine's own browser):
//  1. a 100 KB answer with 60 citations through the card's full path (Markdown, citation
//     markers, sanitizer, insertion of the sanitizer's nodes) against plain markdown-it and innerHTML;
//  2. 2000 streamed answer deltas building 20 KB against one render of the final text, as
//     main-thread time spent in event handlers and redraw frames;
//  3. a 1.1 MiB answer (drawn only up to the card's cap): the first frame, and one frame for a
//     delta that follows it (only the growing block is drawn again), against a 10 KB answer.
// Run: node bench/agent_card_render.mjs (from the repository root, after `npm ci` in ui/).
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(join(root, 'ui', 'package.json'));
const { chromium } = require('playwright-core');
const { createServer } = await import(require.resolve('vite'));

const vite = await createServer({ configFile: false, root: join(root, 'ui'), logLevel: 'silent', server: { host: '127.0.0.1', port: 0, hmr: false } });
await vite.listen();
const port = vite.httpServer.address().port;
const browser = await chromium.launch({ executablePath: process.env.VOXELLA_CHROMIUM ?? '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
try {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${port}/src/lib/agent-run/testing/card-page.html`);
  await page.waitForFunction(() => document.getElementById('app')?.dataset.ready === 'card', null, { timeout: 60_000 });

  const one = await page.evaluate(() => {
    const citations = Array.from({ length: 60 }, (_, i) => ({ citation_id: `c${i}`, url: `https://site${i % 12}.test/page/${i}`, title: `Source ${i}`, source: '', published_at: '', snippet: '' }));
    const para = (i) => `Paragraph ${i} with **bold**, a [link](https://a.test/${i}), \`code\` and markers [${(i % 60) + 1}] [${((i * 7) % 60) + 1}].\n\n`;
    let md = '';
    for (let i = 0; md.length < 100_000; i++) md += i % 25 === 0 ? `## Section ${i}\n\n| a | b |\n|---|---|\n| ${i} | x |\n\n` : para(i);
    const w = window;
    const box = document.createElement('div');
    document.body.append(box);
    const time = (f, n) => {
      for (let i = 0; i < 3; i++) f();
      const t0 = performance.now();
      for (let i = 0; i < n; i++) f();
      return (performance.now() - t0) / n;
    };
    const full = time(() => box.replaceChildren(w.renderMarkdownNodes(md, citations)), 20);
    const plain = time(() => (box.innerHTML = w.markdownToHtml(md)), 20);
    box.remove();
    return { bytes: md.length, full, plain };
  });

  const stream = async (deltas) => {
    await page.evaluate(() => (window.bench = window.scriptedCard()));
    await page.evaluate(() => window.bench.send({ type: 'run_start', run_id: 'r' }));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.evaluate(() => window.bench.reset());
    // Deltas in bursts of 20 per task, as a network stream hands them over.
    await page.evaluate(async (deltas) => {
      for (let i = 0; i < deltas.length; i += 20) {
        for (const d of deltas.slice(i, i + 20)) window.bench.send({ type: 'final_answer_delta', delta: d });
        await new Promise((r) => setTimeout(r, 0));
      }
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    }, deltas);
    const busy = await page.evaluate(() => window.bench.busy());
    await page.evaluate(() => window.bench.remove());
    return busy;
  };
  const word = 'streamed answer text with [1] a marker and **bold** ';
  const deltas = Array.from({ length: 2000 }, (_, i) => (word.repeat(1) + (i % 40 === 39 ? '\n\n' : '')).slice(0, 10));
  const total = deltas.join('');
  const streamed = [];
  const single = [];
  for (let i = 0; i < 5; i++) {
    streamed.push(await stream(deltas));
    single.push(await stream([total]));
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  // One frame of a long answer: its first drawing, then the frame after one more delta.
  const longFrames = async (chars) => {
    await page.evaluate(() => (window.bench = window.scriptedCard()));
    await page.evaluate(() => window.bench.send({ type: 'run_start', run_id: 'r' }));
    const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await frame();
    const para = `${'A paragraph of a long answer with **bold** and a [link](https://a.test/). '.repeat(10)}\n\n`;
    await page.evaluate(() => window.bench.reset());
    await page.evaluate((md) => window.bench.send({ type: 'final_answer_delta', delta: md }), para.repeat(Math.ceil(chars / para.length)));
    await frame();
    const first = await page.evaluate(() => window.bench.busy());
    await page.evaluate(() => window.bench.reset());
    await page.evaluate(() => window.bench.send({ type: 'final_answer_delta', delta: 'more' }));
    await frame();
    const next = await page.evaluate(() => window.bench.busy());
    await page.evaluate(() => window.bench.remove());
    return { first, next };
  };
  const big = [];
  const small = [];
  for (let i = 0; i < 5; i++) {
    big.push(await longFrames(1.1 * 1024 * 1024));
    small.push(await longFrames(10 * 1024));
  }
  const bigFirst = median(big.map((x) => x.first));
  const bigNext = median(big.map((x) => x.next));
  const smallFirst = median(small.map((x) => x.first));
  const s = median(streamed);
  const r = median(single);
  console.log(`answer ${one.bytes} B, 60 citations: full path ${one.full.toFixed(2)} ms, markdown-it + innerHTML ${one.plain.toFixed(2)} ms, ratio ${(one.full / one.plain).toFixed(2)}`);
  console.log(`2000 deltas (${total.length} chars): main thread ${s.toFixed(1)} ms, one render of the final text ${r.toFixed(1)} ms, ratio ${(s / r).toFixed(1)}`);
  console.log(`1.1 MiB answer: first frame ${bigFirst.toFixed(1)} ms, frame after a delta ${bigNext.toFixed(1)} ms; 10 KB answer first frame ${smallFirst.toFixed(1)} ms, ratio ${(bigFirst / smallFirst).toFixed(1)}`);
} finally {
  await browser.close();
  await vite.close();
}
