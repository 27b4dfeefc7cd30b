// The settings dialog's groups in headless Chromium against the running program: rollbacks of
// failed saves, the translation pair's rules, a pair changed from the tray popup, the send block,
// the privacy group's clearing and retention, launch at login, and a picture of every group in
// both languages. Preferences are the program's own store; a failing save is a stubbed command.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { WAIT_MS, findFile, haveTools, launchBrowser, openWindow, screenshot, signInAndOnboard, startProgram, tempDir, waitInPage } from './harness.mjs';

const SETUP_DONE = '[desktop] 应用 setup 完成，运行时已启动';
const GROUPS = ['keys', 'mouse', 'hardware', 'language', 'audio', 'behavior', 'privacy', 'models'];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('settings groups', { skip: !haveTools('sqlite3') && 'needs sqlite3' }, () => {
  let data;
  let program;
  let browser;
  let main;

  const ipc = (command, args) => main.evaluate(([c, a]) => window.__voxellaIpc.invoke(c, a), [command, args]);
  const prefs = () => ipc('get_preferences');
  const visible = (selector) => main.locator(selector).isVisible();
  const calls = async (command) => (await program.control('commands')).filter((c) => c.command === command);
  const toast = (code) => waitInPage(main, `the ${code} toast`, (c) => document.querySelector(`.toast[data-code="${c}"]`), code);
  const toastTexts = () => main.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.textContent));
  const noToasts = () => waitInPage(main, 'the toasts to go', () => !document.querySelector('.toast'));

  async function openMain() {
    if (main) await main.close();
    main = await openWindow(browser, program, 'main');
    await waitInPage(main, 'the main shell', () => document.getElementById('app')?.dataset.shell === 'rendered');
  }

  async function openGroup(group) {
    if (!(await visible('#settings-modal-backdrop'))) await main.click('#open-settings-direct');
    await main.click(`.settings-nav-btn[data-settings-group="${group}"]`);
    await waitInPage(main, `the ${group} group`, (g) => document.getElementById(`settings-page-${g}`)?.classList.contains('active'), group);
  }

  // Runs `body` with `command` failing, then answers it again.
  async function failing(command, body) {
    await program.control('stub_command', { command, error: 'disk full' });
    try {
      await body();
    } finally {
      await program.control('unstub_command', { command });
    }
  }

  before(async () => {
    data = tempDir('voxella-e2e-settings-');
    const home = join(data.dir, 'home');
    const first = await startProgram(home);
    for (const until = Date.now() + WAIT_MS; !first.log().includes(SETUP_DONE); await sleep(20)) {
      if (Date.now() > until) assert.fail(`no end of start-up:\n${first.log()}`);
    }
    await first.stop();
    const db = findFile(home, 'app.db');
    assert.ok(db, 'app.db after the first run');
    const rows = ['一', '二', '三'].map(
      (text, i) =>
        'INSERT INTO history_records (trace_id, task_id, press_type, status, final_text, output_chars, created_at) ' +
        `VALUES ('t-${i}', 'task-${i}', 'short', 'success', '${text}', 1, '2026-12-16T10:00:00.000+08:00')`,
    );
    // Kept until cleared by hand: the clean-up period must not take the rows first.
    rows.push(
      "INSERT INTO settings (key, value_json, updated_at) VALUES ('history_text_retention', '\"manual\"', datetime('now')) " +
        "ON CONFLICT(key) DO UPDATE SET value_json = '\"manual\"'",
    );
    execFileSync('sqlite3', [db, rows.join(';\n')]);
    program = await startProgram(home);
    browser = await launchBrowser(undefined, { locale: 'zh-CN' });
    await openMain();
    await signInAndOnboard(main, program);
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    data?.remove();
  });

  it('puts a failed switch back without a toast, and says PREF_ERR for a failed choice row', async () => {
    await openGroup('behavior');
    const mute = '#settings-mute-during-recording';
    const was = await main.isChecked(mute);
    await failing('update_preference', async () => {
      await main.click(mute);
      await waitInPage(main, 'the switch to come back', ([s, w]) => document.querySelector(s).checked === w, [mute, was]);
      await main.click('[data-choice="send_action_mode"] [data-value="ctrl_enter"]');
      await toast('PREF_ERR');
    });
    assert.deepEqual(await main.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.dataset.code)), ['PREF_ERR']);
    assert.equal(await main.getAttribute('[data-choice="send_action_mode"] [data-value="enter"]', 'aria-checked'), 'true');
    assert.equal((await prefs()).mute_during_recording_enabled, was);
  });

  it('turns the send key to Enter when the auto-send switch goes on while sending is disabled', async () => {
    assert.equal(await ipc('update_preference', { key: 'send_action_mode', value: 'disabled' }), null);
    assert.equal(await ipc('update_preference', { key: 'send_on_completion', value: 'false' }), null);
    await main.evaluate(() => localStorage.removeItem('voxella_send_on_completion'));
    await openMain();
    await openGroup('behavior');
    assert.equal(await main.isChecked('#settings-send-on-completion'), false);
    await main.click('#settings-send-on-completion');
    for (const until = Date.now() + WAIT_MS; (await prefs()).send_action_mode !== 'enter'; await sleep(20)) {
      if (Date.now() > until) assert.fail(`send_action_mode stayed ${(await prefs()).send_action_mode}`);
    }
    assert.equal((await prefs()).send_on_completion, true);
  });

  it('keeps styles for Chinese, falls back to Chinese for another source, and hints why a pair cannot swap', async () => {
    await ipc('set_translation_preferences', { source: 'zh', destination: 'style:sichuan' });
    await openMain();
    await openGroup('language');
    const destination = '#settings-translation-destination';
    assert.equal(await main.inputValue(destination), 'style:sichuan');
    assert.equal(await main.isDisabled('.settings-translation-swap'), true);
    assert.equal(await main.textContent('.settings-translation-hint'), '当前输出模式没有可交换的方向');
    await main.selectOption('#settings-translation-source', 'en');
    await waitInPage(main, 'the new pair', (s) => document.querySelector(s).value === 'language:zh', destination);
    assert.deepEqual((await calls('set_translation_preferences')).at(-1).args, { source: 'en', destination: 'language:zh' });
    assert.equal(await main.evaluate((s) => document.querySelector(`${s} option[value="style:sichuan"]`).disabled, destination), true);
    assert.equal(await main.isDisabled('.settings-translation-swap'), false);
    assert.equal(await visible('.settings-translation-hint'), false);
    await main.click('.settings-translation-swap');
    await waitInPage(main, 'the swapped pair', () => document.getElementById('settings-translation-source').value === 'zh');
    assert.deepEqual((await calls('set_translation_preferences')).at(-1).args, { source: 'zh', destination: 'language:en' });
  });

  it('redraws the language group after the tray popup changed the pair', async () => {
    await openGroup('language');
    // What the tray popup does: it stores the pair, then tells every window.
    await ipc('set_translation_preferences', { source: 'ja', destination: 'language:ko' });
    await program.control('emit', { event: 'preferences_changed', payload: { keys: ['translation_source_language', 'translation_destination'] } });
    await waitInPage(main, 'the redrawn pair', () => document.getElementById('settings-translation-source').value === 'ja');
    assert.equal(await main.inputValue('#settings-translation-destination'), 'language:ko');
  });

  it('clears the saved texts with a count, and puts a failed retention back', async () => {
    await openGroup('privacy');
    assert.equal(await main.isDisabled('#settings-history-retention'), !(await main.isChecked('#settings-save-history-text')));
    if (!(await main.isChecked('#settings-save-history-text'))) await main.click('#settings-save-history-text');
    await waitInPage(main, 'the retention to open', () => !document.getElementById('settings-history-retention').disabled);
    await main.click('.settings-clear-history-text');
    await toast('HIST_TEXT_CLEAR');
    assert.ok((await toastTexts()).includes('已清理 3 条历史正文'), (await toastTexts()).join(' | '));
    await main.click('.settings-clear-history-text');
    await waitInPage(main, 'the nothing toast', () => [...document.querySelectorAll('.toast')].some((t) => t.textContent === '没有可清理的历史正文'));

    const before = await main.inputValue('#settings-history-retention');
    assert.equal(before, 'manual');
    const other = '7d';
    await failing('update_preference', async () => {
      await main.selectOption('#settings-history-retention', other);
      await toast('HIST_TEXT_RETENTION');
    });
    assert.equal(await main.inputValue('#settings-history-retention'), before);
    assert.equal(await main.evaluate(() => localStorage.getItem('voxella_history_text_retention')), before);
  });

  it('flips a failed launch-at-login switch back with AUTOSTART_TOGGLE_ERR', async () => {
    await openGroup('behavior');
    const was = await main.isChecked('#settings-autostart');
    await failing('set_autostart_enabled', async () => {
      await main.click('#settings-autostart');
      await toast('AUTOSTART_TOGGLE_ERR');
    });
    assert.equal(await main.isChecked('#settings-autostart'), was);
    await main.click('#settings-modal-close');
  });

  it('writes a picture of every group in both languages', async () => {
    const shoot = async (locale) => {
      await noToasts();
      for (const group of GROUPS) {
        await openGroup(group);
        // The group's title once: the page's heading, none of the group's own.
        const titles = await main.evaluate((g) => {
          const label = document.querySelector(`.settings-nav-btn[data-settings-group="${g}"]`).textContent;
          return [...document.querySelectorAll(`#settings-page-${g} h1, #settings-page-${g} h2, #settings-page-${g} h3`)].filter((h) => h.textContent === label).length;
        }, group);
        assert.equal(titles, 1, `${group}: its title shown ${titles} times`);
        await screenshot(main, 'settings', `${group}-${locale}`);
      }
      await main.click('#settings-modal-close');
    };
    await shoot('zh-CN');
    assert.equal(await ipc('update_preference', { key: 'locale', value: 'en-US' }), null);
    await openMain();
    assert.equal(await main.textContent('#top-bar-title'), 'Home');
    await shoot('en-US');
    await ipc('update_preference', { key: 'locale', value: 'zh-CN' });
  });
});
