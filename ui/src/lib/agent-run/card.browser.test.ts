// @vitest-environment node
// The run view in headless Chromium (the machine's own browser), fed over real HTTP by the fake
// backend program from another origin: CORS, streaming and the sanitizer as the page meets them.
import { existsSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { chromium, type Browser, type Page } from 'playwright-core';
import { createServer, type ViteDevServer } from 'vite';
import { frame, launcherPath, startFakeBackend, stream, type FakeBackend } from './testing/fake-backend';

const CHROMIUM = process.env.VOXELLA_CHROMIUM ?? '/usr/bin/chromium';

let service: FakeBackend;
let vite: ViteDevServer;
let browser: Browser;
let pageUrl: string;

beforeAll(async () => {
  if (!existsSync(CHROMIUM) || !launcherPath) return;
  service = await startFakeBackend();
  vite = await createServer({
    configFile: false,
    root: new URL('../../..', import.meta.url).pathname,
    logLevel: 'silent',
    server: { host: '127.0.0.1', port: 0, strictPort: false, hmr: false },
  });
  await vite.listen();
  const addr = vite.httpServer!.address() as { port: number };
  pageUrl = `http://127.0.0.1:${addr.port}/src/lib/agent-run/testing/card-page.html`;
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--disable-gpu'] });
}, 60_000);

afterAll(async () => {
  await browser?.close();
  await vite?.close();
  await service?.close();
});

async function openCard(): Promise<Page> {
  const page = await browser.newPage();
  await page.goto(`${pageUrl}?base=${encodeURIComponent(service.base)}&user=user-tok`);
  await page.waitForFunction(() => document.getElementById('app')?.dataset.ready === 'card', null, { timeout: 30_000 });
  return page;
}

const startIn = (page: Page) =>
  page.evaluate(() => {
    const w = window as unknown as { card: { start: (o: unknown) => Promise<void> }; started: Promise<void> };
    w.started = w.card.start({ instruction: 'go', trace_id: 't', parent_task_id: 'p' });
  });
const status = (page: Page) => page.evaluate(() => document.querySelector('.agent-run-card')?.getAttribute('data-status'));

describe.skipIf(!existsSync(CHROMIUM) || !launcherPath)('the run view in Chromium', { timeout: 60_000 }, () => {
  it('streams hostile fixtures in from another origin and leaves nothing that runs', async () => {
    const release = service.gate();
    const events = [
      { type: 'run_start', run_id: 'r1', instruction_redacted: '<img src=x onerror=window.__pwned=1>' },
      { type: 'step_start', step_id: 's1', kind: 'tool_call' },
      { type: 'tool_start', step_id: 's1', call_id: 'c1', tool_name: '<img src=x onerror=window.__pwned=2>', args_safe: { html: '<svg onload=window.__pwned=3>' } },
      { type: 'citation_added', citation: { citation_id: 'k1', url: 'javascript:window.__pwned=4', title: 'q"uote' } },
      { type: 'citation_added', citation: { citation_id: 'k2', url: 'https://ok.test/x', title: 'Fine "one"' } },
      { type: 'artifact_added', artifact: { artifact_id: 'a1', filename: '"><svg onload=window.__pwned=5>.docx', ext: 'docx', size_bytes: 1, status: 'staged' } },
      { type: 'final_answer_delta', delta: '<script>window.__pwned=6</script>\n\n<img src=x onerror=window.__pwned=7>\n\n' },
    ];
    await service.route(
      'POST',
      '/agent/run',
      stream([
        ...events.map((e) => frame(e)),
        release.hold,
        frame({ type: 'final_answer_delta', delta: '[a](javascript:window.__pwned=8) [b](file:///etc/passwd) [1] [2] [3]' }) +
          frame({ type: 'run_end', status: 'succeeded' }),
      ]),
    );
    const page = await openCard();
    await startIn(page);
    await page.waitForSelector('.answer-body');
    await release.open();
    await page.waitForFunction(() => document.querySelector('.agent-run-card')?.getAttribute('data-status') === 'succeeded');
    const dom = await page.evaluate(() => {
      const root = document.querySelector('.agent-run-card')!;
      const onAttrs = [...root.querySelectorAll('*')].flatMap((el) => el.getAttributeNames().filter((a) => a.startsWith('on')));
      const hrefs = [...root.querySelectorAll('[href]')].map((a) => a.getAttribute('href'));
      const cite = root.querySelector('.answer-body a.cite');
      return {
        scripts: root.querySelectorAll('script, svg').length,
        onAttrs,
        hrefs,
        text: root.textContent,
        cite: cite ? [cite.getAttribute('href'), cite.getAttribute('title')] : null,
        pwned: (window as unknown as { __pwned?: number }).__pwned ?? null,
      };
    });
    expect(dom.scripts).toBe(0);
    expect(dom.onAttrs).toEqual([]);
    expect(dom.hrefs.every((h) => /^(https?:|mailto:)/.test(h ?? ''))).toBe(true);
    expect(dom.pwned).toBeNull();
    expect(dom.cite).toEqual(['https://ok.test/x', 'Fine "one" — https://ok.test/x']);
    for (const literal of ['<img src=x onerror=window.__pwned=2>', 'html=<svg onload=window.__pwned=3>', '"><svg onload=window.__pwned=5>.docx', '<script>window.__pwned=6</script>', '[3]']) {
      expect(dom.text).toContain(literal);
    }
    // The page's own origin asked first whether it may send the user's token.
    const requests = await service.requests();
    const preflight = requests.find((r) => r.method === 'OPTIONS');
    expect(preflight?.headers['access-control-request-headers']).toContain('authorization');
    expect(requests.find((r) => r.method === 'POST')?.headers.authorization).toBe('Bearer user-tok');
    await page.close();
  });

  it('keeps the text typed in the follow-up bar through a redraw from a stream event', async () => {
    await service.route(
      'POST',
      '/agent/run',
      stream([frame({ type: 'run_start', run_id: 'r2' }) + frame({ type: 'final_answer_end', answer: { answer_markdown: 'first' } }) + frame({ type: 'run_end', status: 'succeeded' })]),
    );
    const page = await openCard();
    await startIn(page);
    await page.waitForFunction(() => document.querySelector('.agent-run-card')?.getAttribute('data-status') === 'succeeded');
    await page.click('.answer-actions .continue-btn');
    await page.fill('.followup-input', '再说说');
    const held = service.gate();
    await service.route('POST', '/agent/retry', stream([frame({ type: 'run_start', run_id: 'r2' }), held.hold, frame({ type: 'run_end', status: 'succeeded' })]));
    // A stream event redraws the card while the text sits in the field.
    await page.evaluate(() => void (window as unknown as { card: { retryRun: () => Promise<void> } }).card.retryRun().catch(() => {}));
    await page.waitForFunction(() => document.querySelector('.agent-run-card')?.getAttribute('data-status') === 'running');
    await page.waitForSelector('.followup-send.stop');
    expect(await page.inputValue('.followup-input')).toBe('再说说');
    await held.open();
    await page.waitForFunction(() => document.querySelector('.agent-run-card')?.getAttribute('data-status') === 'succeeded');
    expect(await page.inputValue('.followup-input')).toBe('再说说');
    expect(await status(page)).toBe('succeeded');
    await page.close();
  });
});
