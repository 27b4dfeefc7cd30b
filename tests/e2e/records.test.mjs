// The main window's records view in headless Chromium against the running program, in the
// Shanghai zone. Rows are put into app.db between a first start and the run under test (as the
// dictation test puts its switch), the preferences and the history commands are the program's
// own, events go out through the control's emit and the clipboard is read from the simulated
// desktop.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  findFile,
  haveTools,
  launchBrowser,
  loadWav,
  openWindow,
  screenshot,
  signInAndOnboard,
  sleep,
  speechWav,
  startDictationBackend,
  startProgram,
  tempDir,
  until,
  waitInPage,
} from './harness.mjs';

process.env.TZ = 'Asia/Shanghai';
const ZONE = 'Asia/Shanghai';
const CJK = '语';
const SETUP_DONE = '[desktop] 应用 setup 完成，运行时已启动';
const VK_RMENU = 0xa5; // right Alt: the default speak binding
const TELEGRAM = 'C:\\Program Files\\Telegram Desktop\\Telegram.exe';
const TRANSCRIPT = '今天天气不错';
const DICTATION_TOOLS = ['espeak-ng', 'sox', 'soxi'];
const canDictate = haveTools(...DICTATION_TOOLS);

const two = (n) => String(n).padStart(2, '0');
// A local wall time in Shanghai written as the program stores it (RFC 3339 with the offset).
const stored = (d) =>
  `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}:00.000+08:00`;
// The older stored form: UTC without a zone.
const zoneless = (d) => d.toISOString().slice(0, 19).replace('T', ' ');

const sql = (v) => (v === null ? 'NULL' : typeof v === 'number' ? String(v) : `'${String(v).replace(/'/g, "''")}'`);

describe('records view', { skip: !haveTools('sqlite3') && 'needs sqlite3' }, () => {
  let data;
  let backend;
  let wav;
  let program;
  let browser;
  let main;
  const now = new Date();
  const yesterday2330 = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1, 23, 30);
  const minutesAgo = (m) => new Date(now.getTime() - m * 60_000);
  const long = CJK.repeat(201);
  // Each row: [trace, press_type, domain, status, error_code, final_text, output_chars, created_at].
  const rows = [
    ['t-old', 'short', null, 'success', null, '旧格式的一行', 6, zoneless(yesterday2330)],
    ['t-yday', 'short', null, 'success', null, '昨天的一行', 5, stored(yesterday2330)],
    ['t-hmd', 'help_me_do', 'general', 'success', null, '助手整理的结果', 7, stored(minutesAgo(50))],
    ['t-tr', 'translation', null, 'success', null, 'Hello there', 11, stored(minutesAgo(40))],
    ['t-long', 'long', null, 'success', null, '长按整理的文字', 7, stored(minutesAgo(30))],
    ['t-fail', 'short', null, 'failed', 'ERR_ASR_009', null, 0, stored(minutesAgo(20))],
    ['t-200', 'short', null, 'success', null, CJK.repeat(200), 200, stored(minutesAgo(12))],
    ['t-201', 'short', null, 'success', null, long, 201, stored(minutesAgo(11))],
    ['t-markup', 'short', null, 'success', null, '<b>x</b>', 8, stored(minutesAgo(10))],
  ];
  const idOf = {};

  const card = (trace) => `.records-card[data-id="${idOf[trace]}"]`;
  const textOf = (selector) => main.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
  const count = (selector) => main.evaluate((s) => document.querySelectorAll(s).length, selector);
  const ipc = (command, args) => main.evaluate(([c, a]) => window.__voxellaIpc.invoke(c, a), [command, args]);
  const openMain = async () => {
    if (main) await main.close();
    main = await openWindow(browser, program, 'main');
    await waitInPage(main, 'the records view', () => document.querySelector('.records[data-saving]'));
  };
  // Stores `prefs` through the page, then opens the page again on the records (the window opens
  // on home; the records are the history section).
  const showPage = async (prefs) => {
    if (!main) await openMain();
    for (const [key, value] of Object.entries(prefs)) {
      assert.equal(await ipc('update_preference', { key, value: String(value) }), null, key);
    }
    await openMain();
    await main.click('#tab-history-btn');
  };
  const saving = (locale = 'zh-CN', on = true) => ({
    locale,
    save_history_text_enabled: on,
    history_text_retention: 'manual',
  });

  before(async () => {
    data = tempDir('voxella-e2e-records-');
    const home = join(data.dir, 'home');
    const env = { TZ: ZONE };
    if (canDictate) {
      wav = speechWav(data.dir);
      backend = await startDictationBackend(data.dir, TRANSCRIPT, 'records');
      Object.assign(env, { PROXY_URL: `${backend.baseUrl}/api`, VOICE_PROXY_TOKEN: 'voice-token-records', ASR_STOP_POST_ROLL_MS: '0' });
    }
    const first = await startProgram(home, env);
    // The database is set up during start-up, before its last line.
    await until('the end of start-up', () => first.log().includes(SETUP_DONE), { detail: () => first.log() });
    await first.stop();
    const db = findFile(home, 'app.db');
    assert.ok(db, 'app.db after the first run');
    const statements = [
      "INSERT INTO settings (key, value_json, updated_at) VALUES ('save_history_text_enabled', 'true', datetime('now')) " +
        "ON CONFLICT(key) DO UPDATE SET value_json = 'true'",
      "INSERT INTO settings (key, value_json, updated_at) VALUES ('history_text_retention', '\"manual\"', datetime('now')) " +
        "ON CONFLICT(key) DO UPDATE SET value_json = '\"manual\"'",
      ...rows.map(
        ([trace, press, domain, status, code, text, chars, created]) =>
          'INSERT INTO history_records (trace_id, task_id, press_type, domain, status, error_code, final_text, ' +
          `output_chars, created_at) VALUES (${[trace, `task-${trace}`, press, domain, status, code, text, chars, created].map(sql).join(', ')})`,
      ),
    ];
    execFileSync('sqlite3', [db, statements.join(';\n')]);
    for (const line of execFileSync('sqlite3', [db, 'SELECT trace_id, id FROM history_records'], { encoding: 'utf8' }).trim().split('\n')) {
      const [trace, id] = line.split('|');
      idOf[trace] = Number(id);
    }
    program = await startProgram(home, env);
    browser = await launchBrowser(undefined, { timezoneId: ZONE, locale: 'zh-CN' });
    await openMain();
    await signInAndOnboard(main, program);
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    await backend?.stop();
    data?.remove();
  });

  it('with saving off shows the never-saved state and no clear button, whatever the list', async () => {
    await showPage(saving('zh-CN', false));
    assert.equal(await textOf('.records-empty-title'), '从不保存历史记录');
    assert.equal(await count('.records-clear'), 0);
    assert.equal(await count('.records-card'), 0);
    assert.equal(await textOf('.records-hint-text strong'), '隐私保护开启：');
    await screenshot(main, 'records', 'saving-off-zh-CN');
    await showPage(saving('en-US', false));
    await screenshot(main, 'records', 'saving-off-en-US');
  });

  it('draws every seeded row as its card', async () => {
    await showPage(saving('en-US'));
    await waitInPage(main, 'the cards', (n) => document.querySelectorAll('.records-card').length === n, rows.length);
    await screenshot(main, 'records', 'list-en-US');
    await main.click(`${card('t-201')} .records-expand`);
    await waitInPage(main, 'the full text', ([s, n]) => [...(document.querySelector(s)?.textContent ?? '')].length === n, [`${card('t-201')} .records-text`, 201]);
    await screenshot(main, 'records', 'expanded-en-US');
    await main.click('.records-chip[data-filter="voxella"]');
    await screenshot(main, 'records', 'filtered-en-US');
    // The filter is kept in the page's storage: back to all for the next cases.
    await main.click('.records-chip[data-filter="all"]');
    await showPage(saving());
    await waitInPage(main, 'the cards', (n) => document.querySelectorAll('.records-card').length === n, rows.length);
    assert.equal(await textOf('.records-total'), `共 ${rows.length} 条记录`);
    const tags = (trace) => main.evaluate((s) => [...document.querySelectorAll(`${s} .records-tag`)].map((t) => t.textContent), card(trace));
    assert.deepEqual(await tags('t-hmd'), ['VOXELLA', '文本整理']);
    assert.deepEqual(await tags('t-tr'), ['VOXELLA', '翻译']);
    assert.deepEqual(await tags('t-long'), ['语音输入', '文本整理']);
    assert.deepEqual(await tags('t-fail'), ['语音输入', '失败']);
    assert.equal(await textOf(`${card('t-fail')} .records-footer-text`), '失败 · 0 字 · ERR_ASR_009');
    assert.equal(await main.getAttribute(`${card('t-fail')} .records-icon`, 'data-icon'), 'warning');
    assert.equal(await main.isDisabled(`${card('t-fail')} .records-retry`), true);
    assert.equal(await count(`${card('t-200')} .records-expand`), 0);
    assert.equal(await textOf(`${card('t-201')} .records-expand`), '展开');
    assert.equal(await textOf(`${card('t-markup')} .records-text`), '<b>x</b>');
    assert.equal(await count(`${card('t-markup')} .records-text b`), 0);
    // Both stored forms of yesterday 23:30 in Shanghai.
    assert.equal(await textOf(`${card('t-yday')} .records-time`), '昨天 23:30');
    assert.equal(await textOf(`${card('t-old')} .records-time`), '昨天 23:30');
    await screenshot(main, 'records', 'list-zh-CN');
  });

  it('expands and collapses a long text and copies the full text to the clipboard', async () => {
    await main.click(`${card('t-201')} .records-expand`);
    await waitInPage(main, 'the full text', (s) => document.querySelector(s)?.textContent === '收起', `${card('t-201')} .records-expand`);
    assert.equal(await textOf(`${card('t-201')} .records-text`), long);
    await screenshot(main, 'records', 'expanded-zh-CN');
    await main.click(`${card('t-201')} .records-expand`);
    assert.equal(await textOf(`${card('t-201')} .records-text`), `${CJK.repeat(200)}…`);

    await main.click(`${card('t-201')} .records-copy`);
    await waitInPage(main, 'the copied toast', () => [...document.querySelectorAll('.toast')].some((t) => t.textContent === '已复制'));
    assert.equal((await program.control('clipboard')).text, long);
  });

  it('filters by category and keeps the toolbar count of the whole list', async () => {
    await main.click('.records-chip[data-filter="voxella"]');
    assert.equal(await count('.records-card'), 2);
    assert.equal(await textOf('.records-filter-count'), '2 条');
    assert.equal(await textOf('.records-total'), `共 ${rows.length} 条记录`);
    await screenshot(main, 'records', 'filtered-zh-CN');
    await main.click('.records-chip[data-filter="all"]');
  });

  it('adds a record from history_record_added and replaces it when its trace comes again', async () => {
    const added = {
      id: 9001, trace_id: 'live-1', task_id: 'task-live', press_type: 'short', domain: null, scene: null, style: null,
      prompt_version: null, duration_ms: 900, output_chars: 4, status: 'success', error_code: null,
      created_at: stored(new Date()), has_text: true, text_preview: '实时一条',
    };
    await program.control('emit', { event: 'history_record_added', payload: added });
    await waitInPage(main, 'the live card', () => document.querySelector('.records-card[data-id="9001"]'));
    assert.equal(await textOf('.records-card .records-text'), '实时一条');
    await program.control('emit', { event: 'history_record_added', payload: { ...added, output_chars: 5, text_preview: '实时一条!' } });
    await waitInPage(main, 'the replaced card', () => document.querySelector('.records-card[data-id="9001"] .records-text')?.textContent === '实时一条!');
    assert.equal(await count('.records-card[data-id="9001"]'), 1);
    assert.equal(await textOf('.records-total'), `共 ${rows.length + 1} 条记录`);
  });

  it('adds the card of a real dictation live', { skip: !canDictate && `needs ${DICTATION_TOOLS.join(', ')}` }, async () => {
    // The signed-in start handed the stored session's token over, which opens the voice gate.
    const { hwnd } = await program.control('open_app', { exe: TELEGRAM, title: 'Telegram' });
    const seen = (await program.control('events')).length;
    await loadWav(program, wav);
    await program.control('key', { vk: VK_RMENU });
    await until('the recording', async () =>
      (await program.control('events')).slice(seen).some((e) => e.event === 'task_state_changed' && e.payload.state === 'recording'),
    );
    const seconds = Number(execFileSync('soxi', ['-D', wav], { encoding: 'utf8' }).trim());
    await sleep(seconds * 1000 + 1500);
    await program.control('key', { vk: VK_RMENU });
    const added = await until('history_record_added', async () =>
      (await program.control('events')).slice(seen).find((e) => e.event === 'history_record_added')?.payload,
    );
    assert.equal((await program.control('field_text', { hwnd })).text, TRANSCRIPT);
    const live = `.records-card[data-id="${added.id}"]`;
    await waitInPage(main, 'the dictation card', (s) => document.querySelector(s), live);
    assert.equal(await textOf(`${live} .records-text`), TRANSCRIPT);
    assert.equal(await textOf(`${live} .records-tag`), '语音输入');
    // Its text size updated later: the same trace again replaces the card.
    await program.control('emit', { event: 'history_record_added', payload: { ...added, output_chars: 42 } });
    await waitInPage(main, 'the updated card', (s) => document.querySelector(s)?.textContent.includes('42 字'), `${live} .records-footer-text`);
    assert.equal(await count(live), 1);
    assert.equal(await main.evaluate(() => document.querySelector('.records-card')?.dataset.id), String(added.id));
  });

  it('follows the privacy group: its link, the saving switch, a rolled-back switch and the text clearing', async () => {
    await showPage(saving());
    await waitInPage(main, 'the cards', () => document.querySelector('.records-card .records-text'));
    await main.click('.records-hint-action');
    await waitInPage(main, 'the privacy group', () => document.getElementById('settings-page-privacy')?.classList.contains('active'));
    assert.equal(await main.evaluate(() => document.getElementById('settings-history-text-card').classList.contains('settings-card-highlight')), true);
    await screenshot(main, 'records', 'privacy-link-zh-CN');
    await waitInPage(main, 'the highlight to end', () => !document.getElementById('settings-history-text-card').classList.contains('settings-card-highlight'));

    await main.click('#settings-save-history-text');
    await waitInPage(main, 'the saving-off view', () => document.querySelector('.records').dataset.saving === 'off');
    assert.equal(await count('.records-card'), 0);
    // The view follows the flip at once; the write lands after it.
    await until('the saving switch stored off', async () => (await ipc('get_preferences')).save_history_text_enabled === false);
    const reloads = async () => (await program.control('commands')).filter((c) => c.command === 'get_recent_history').length;
    const before = await reloads();
    await main.click('#settings-save-history-text');
    await waitInPage(main, 'the cards back', () => document.querySelector('.records').dataset.saving === 'on' && document.querySelector('.records-card .records-text'));
    await until('a reload of the history after the saved switch', async () => (await reloads()) > before);

    await program.control('stub_command', { command: 'update_preference', error: 'disk full' });
    try {
      await main.click('#settings-save-history-text');
      await waitInPage(main, 'the switch back on', () => document.getElementById('settings-save-history-text').checked);
    } finally {
      await program.control('unstub_command', { command: 'update_preference' });
    }
    await waitInPage(main, 'the cards after the rollback', () => document.querySelector('.records').dataset.saving === 'on' && document.querySelector('.records-card .records-text'));

    await main.click('.settings-clear-history-text');
    await waitInPage(main, 'the cleared texts', () => document.querySelector('.records-card') && !document.querySelector('.records-card .records-text'));
    await main.click('#settings-modal-close');
    assert.ok((await count('.records-body-note')) >= rows.length);
    await screenshot(main, 'records', 'texts-cleared-zh-CN');
  });

  it('deletes one record and, once confirmed, all of them', async () => {
    await main.click(`${card('t-tr')} .records-delete`);
    await waitInPage(main, 'the card to go', (s) => !document.querySelector(s), card('t-tr'));
    const listed = await main.evaluate(() => window.__voxellaIpc.invoke('get_recent_history', { limit: 50 }));
    assert.ok(!listed.some((r) => r.trace_id === 't-tr'), 'the row left app.db');

    await main.click('.records-clear');
    await waitInPage(main, 'the confirmation', () => document.querySelector('.confirm-dialog'));
    assert.equal(await textOf('.confirm-dialog p'), '确定清空全部历史记录吗？此操作不可撤销。');
    await main.click('.confirm-cancel');
    assert.ok((await count('.records-card')) > 0);
    await main.click('.records-clear');
    await main.click('.confirm-ok');
    await waitInPage(main, 'the empty list', () => document.querySelector('.records-empty[data-empty="none"]'));
    assert.equal(await textOf('.records-empty-title'), '暂无记录');
    assert.deepEqual(await main.evaluate(() => window.__voxellaIpc.invoke('get_recent_history', { limit: 50 })), []);
    await screenshot(main, 'records', 'empty-zh-CN');
    await showPage(saving('en-US'));
    await screenshot(main, 'records', 'empty-en-US');
  });
});
