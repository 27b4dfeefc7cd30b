// The result card's page in headless Chromium against the running program: the test control
// emits the card's events to it, the page's commands are read back from the program in the order
// it received them, and the page's clock moves only when a test moves it. One program run serves
// the whole file, the last case a dictation whose window closed before the paste.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { haveTools, launchBrowser, loadWav, sleep, speechWav, startDictationBackend, startProgram, tempDir, until, waitInPage } from './harness.mjs';

const CARD = 'result-card';
const VK_RMENU = 0xa5; // right Alt: the default speak binding
const TELEGRAM = 'C:\\Program Files\\Telegram Desktop\\Telegram.exe';
const TRANSCRIPT = '今天天气不错';
const DICTATION_TOOLS = ['espeak-ng', 'sox', 'soxi'];

const canDictate = haveTools(...DICTATION_TOOLS);

const text = (payload) => ({
  kind: 'text',
  trace_id: 'trace-e2e',
  text: '卡片里的文字',
  provider: 'long_text',
  press_type: 'short',
  task_id: null,
  context_source: null,
  can_replace_selection: false,
  ...payload,
});

// The page's own commands (its language read and its window's placement left out).
const PLUMBING = new Set(['get_preferences', 'get_floating_work_area']);
const pageCommands = (list) =>
  list.filter((c) => c.window === CARD && !PLUMBING.has(c.command) && !c.command.startsWith('plugin:'));

describe('result card page', () => {
  let data;
  let backend;
  let program;
  let browser;
  let page;
  let wav;
  const dialogs = [];

  const commands = async () => program.control('commands');
  const windowVisible = async () => (await program.control('window', { label: CARD })).visible;
  const cardText = (selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
  const isShown = () => page.evaluate(() => document.querySelector('.result-card') !== null);

  // Shows `payload` and waits until the page put its window on screen; answers how many commands
  // came before, so a case reads only its own.
  async function show(payload) {
    const mark = (await commands()).length;
    await program.control('emit', { event: 'result_card_show', target: CARD, payload });
    await waitInPage(page, 'the card on the page', () => document.querySelector('.result-card'));
    await until('the card window shown', windowVisible);
    return mark;
  }

  // Waits until the card is closed: page empty, window hidden, the runtime told once.
  async function assertClosed(mark) {
    await until('the card closed', async () => !(await isShown()) && !(await windowVisible()));
    const closed = await until('notify_result_card_closed', async () => {
      const since = pageCommands((await commands()).slice(mark));
      return since.some((c) => c.command === 'notify_result_card_closed') && since;
    });
    assert.equal(closed.filter((c) => c.command === 'notify_result_card_closed').length, 1);
  }

  async function closeWithEscape() {
    const mark = (await commands()).length;
    await page.keyboard.press('Escape');
    await assertClosed(mark);
  }

  before(async () => {
    data = tempDir('voxella-e2e-card-');
    const env = {};
    if (canDictate) {
      wav = speechWav(data.dir);
      backend = await startDictationBackend(data.dir, TRANSCRIPT, 'card');
      Object.assign(env, { PROXY_URL: `${backend.baseUrl}/api`, VOICE_PROXY_TOKEN: 'voice-token-card', ASR_STOP_POST_ROLL_MS: '0' });
    }
    program = await startProgram(join(data.dir, 'home'), env);
    browser = await launchBrowser(undefined, { locale: 'en-US' });
    page = await browser.newPage();
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      void d.dismiss();
    });
    const start = Date.now();
    await page.clock.install({ time: start });
    await page.goto(await program.launchUrl(CARD));
    await waitInPage(page, 'the result card page to boot', () => document.getElementById('app')?.dataset.ready === 'program');
    // From here on only a test moves the page's clock.
    await page.clock.pauseAt(start + 60_000);
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    await backend?.stop();
    data?.remove();
  });

  it('reports ready once at load', async () => {
    const ready = await until('notify_result_card_ready', async () => {
      const list = pageCommands(await commands()).filter((c) => c.command === 'notify_result_card_ready');
      return list.length > 0 && list;
    });
    assert.deepEqual(ready, [{ command: 'notify_result_card_ready', args: {}, window: CARD }]);
    assert.equal(await windowVisible(), false);
  });

  it('shows a long card as its numbered outline, then the body, then only the lists that have items', async () => {
    await show(
      text({
        kind: 'long_organize',
        text: '不该显示的原文',
        press_type: 'long',
        result_card: {
          card_kind: 'long_organize',
          body: '会议整理正文',
          outline: ['一', '二', '三'],
          risks: [],
          next_steps: ['下周复盘', '  '],
        },
      }),
    );
    // The body's children in document order: each section as its title, list tag and items.
    const order = await page.$eval('.result-body', (body) =>
      [...body.children].map((node) => {
        if (node.matches('.result-text')) return ['body', node.textContent];
        const list = node.querySelector('ol, ul');
        return [node.querySelector('h3').textContent, list.tagName, [...list.children].map((li) => li.textContent)];
      }),
    );
    assert.deepEqual(order, [
      ['Outline', 'OL', ['一', '二', '三']],
      ['body', '会议整理正文'],
      ['Next steps', 'UL', ['下周复盘']],
    ]);
    await closeWithEscape();
  });

  it('uses the compact bubble only for a compact layout, and a click outside it closes it', async () => {
    // The layout key decides, whoever the provider is; a missing one is the full card.
    const cases = [
      { payload: text({ provider: 'inject_fallback', layout: 'compact' }), layout: 'compact', provider: 'Generated by inject_fallback' },
      { payload: text({ provider: 'long_text', layout: 'compact' }), layout: 'compact', provider: 'Generated by long_text' },
      { payload: text({ provider: 'inject_fallback' }), layout: 'full', provider: 'Generated by inject_fallback' },
    ];
    for (const c of cases) {
      await show(c.payload);
      assert.equal(await page.$eval('.result-card', (e) => e.dataset.layout), c.layout, c.layout);
      assert.equal(await cardText('.result-provider'), c.provider);
      await closeWithEscape();
    }
    const mark = await show(cases[0].payload);
    await page.evaluate(() => document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
    await assertClosed(mark);
  });

  it('shows markup in any value as plain text', async () => {
    const markup = '<img src=x onerror=alert(1)>';
    await show(text({ text: markup, provider: '<b>p</b>', context_source: '<i>c</i>' }));
    assert.equal(await cardText('.result-text'), markup);
    assert.equal(await cardText('.result-provider'), 'Generated by <b>p</b>');
    assert.equal(await cardText('.result-context'), '<i>c</i>');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#app img, #app b, #app i').length), 0);
    await page.clock.runFor(100); // an onerror handler would have run by now
    assert.deepEqual(dialogs, []);
    await closeWithEscape();
  });

  it('calls resume_insert for Insert, then copy_text_to_clipboard and dismiss_pending_insert for Copy', async () => {
    const body = 'copy me 复制';
    const mark = await show(text({ text: body }));
    await page.click('.result-insert');
    await page.click('.result-copy');
    const since = await until('dismiss_pending_insert', async () => {
      const list = pageCommands((await commands()).slice(mark));
      return list.some((c) => c.command === 'dismiss_pending_insert') && list;
    });
    assert.deepEqual(since, [
      { command: 'resume_insert', args: {}, window: CARD },
      { command: 'copy_text_to_clipboard', args: { text: body }, window: CARD },
      { command: 'dismiss_pending_insert', args: {}, window: CARD },
    ]);
    assert.equal((await program.control('clipboard')).text, body);
    await closeWithEscape();
  });

  it('reports a failed insertion as copied and closes 1.5 s later', async () => {
    const mark = await show(text({}));
    await program.control('emit', { event: 'result_card_insert_failed', target: CARD, payload: { text_chars: 6 } });
    await until('the insert-failed status', async () => (await cardText('.result-status')) === "Couldn't find an input position; content copied");
    await page.clock.runFor(1_499);
    assert.equal(await isShown(), true);
    await page.clock.runFor(1);
    await assertClosed(mark);
  });

  it('closes after 90 s without any action', async () => {
    const mark = await show(text({}));
    await page.clock.runFor(89_999);
    assert.equal(await isShown(), true);
    assert.equal(await windowVisible(), true);
    await page.clock.runFor(1);
    await assertClosed(mark);
  });

  it('shows a dictation in the compact bubble when its window closed before the paste', { skip: !canDictate && `needs ${DICTATION_TOOLS.join(', ')}` }, async () => {
    const { hwnd } = await program.control('open_app', { exe: TELEGRAM, title: 'Telegram' });
    const seen = (await program.control('events')).length;
    await loadWav(program, wav);
    await program.control('key', { vk: VK_RMENU });
    await until('the recording', async () =>
      (await program.control('events')).slice(seen).some((e) => e.event === 'task_state_changed' && e.payload.state === 'recording'),
    );
    const seconds = Number(execFileSync('soxi', ['-D', wav], { encoding: 'utf8' }).trim());
    await sleep(seconds * 1000 + 1500);
    await program.control('close_app', { hwnd });
    await program.control('key', { vk: VK_RMENU });

    await waitInPage(page, 'the card on the page', () => document.querySelector('.result-card'));
    assert.equal(await cardText('.result-text'), TRANSCRIPT);
    assert.equal(await cardText('.result-provider'), 'Generated by inject_fallback');
    assert.equal(await page.$eval('.result-card', (e) => e.dataset.layout), 'compact');
    const events = (await program.control('events')).slice(seen);
    const shown = events.filter((e) => e.event === 'result_card_show');
    assert.equal(shown.length, 1);
    assert.equal(shown[0].target, CARD);
    assert.deepEqual(Object.keys(shown[0].payload), [
      'kind', 'trace_id', 'text', 'provider', 'press_type', 'task_id', 'context_source', 'can_replace_selection', 'layout',
    ]);
    assert.equal(events.filter((e) => e.event === 'error_notice').length, 0);
    await until('the card window shown', windowVisible);
  });
});
