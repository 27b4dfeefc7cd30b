// The dictionary view of the main window against the real program and its app.db: a learned
// entry is seeded between a first start and the run, the view is driven by clicks and typing, and
// the learning events and the tasks-section request are sent with the test control's emit.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { findFile, haveTools, launchBrowser, openWindow, screenshot, signInAndOnboard, startProgram, tempDir, until, waitInPage } from './harness.mjs';

const LEARNED_TERM = 'Kubernetes';
// The bootstrap's last line: app.db exists with its whole layout once it is written.
const STARTED_LINE = '[bootstrap] 运行时循环已在后台启动';

const startedFully = (program) => until(`"${STARTED_LINE}"`, () => program.log().includes(STARTED_LINE));

describe('dictionary view', { skip: !haveTools('sqlite3') && 'needs sqlite3' }, () => {
  let data;
  let program;
  let browser;
  let main;

  const ipc = (command, args) =>
    main.evaluate(([c, a]) => window.__voxellaIpc.invoke(c, a).catch((e) => `error: ${e.message}`), [command, args]);
  const listed = () => ipc('list_user_dictionary_entries');
  const text = (selector) => main.locator(selector).textContent();
  const overlayOpen = () => main.locator('#dict-form-overlay').isVisible();

  async function openMain() {
    main = await openWindow(browser, program, 'main');
    await signInAndOnboard(main, program);
    // The window opens on home; the dictionary is the tasks section.
    await main.click('#tab-tasks-btn');
  }

  // Waits until the list shows `count` cards.
  async function cardsShown(count) {
    await waitInPage(main, `${count} dictionary cards`, (n) => document.querySelectorAll('.user-dictionary-item').length === n, count);
  }

  async function addThroughForm(fields) {
    await main.click('#user-dictionary-add-btn');
    await main.fill('#dictionary-term-input', fields.term);
    if (fields.aliases !== undefined) await main.fill('#dictionary-aliases-input', fields.aliases);
    if (fields.priority !== undefined) await main.fill('#dictionary-priority-input', fields.priority);
    await main.click('#dictionary-save-btn');
  }

  before(async () => {
    data = tempDir('voxella-e2e-dictionary-');
    const home = join(data.dir, 'home');
    const first = await startProgram(home);
    await startedFully(first);
    await first.stop();
    const db = findFile(home, 'app.db');
    assert.ok(db, 'app.db after the first run');
    // A learned entry as automatic learning leaves it, with settings the form does not show.
    execFileSync('sqlite3', [
      db,
      "INSERT INTO dictionary_entries (term, aliases_json, type, layer_json, scope_json, priority, case_sensitive, source) " +
        `VALUES ('${LEARNED_TERM}', '["kubernetis"]', 'general', '["protect"]', '["code"]', 85, 1, 'auto')`,
    ]);
    program = await startProgram(home);
    browser = await launchBrowser();
    await openMain();
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    data?.remove();
  });

  it('lists the seeded learned entry with its badge at start-up', async () => {
    await cardsShown(1);
    assert.equal(await text('.user-dictionary-item .dict-term'), LEARNED_TERM);
    assert.equal(await text('.user-dictionary-item .dict-badge-auto'), '自动学习');
    assert.equal(await text('#user-dictionary-count'), '1 条词条');
    assert.equal(await text('#top-bar-title'), '词典');
  });

  it('sends split aliases and the default priority, and refuses bad priorities locally', async () => {
    await addThroughForm({ term: '相机', aliases: '甲，乙、丙\n甲', priority: '' });
    await cardsShown(2);
    const added = (await listed()).find((e) => e.term === '相机');
    assert.deepEqual(added.aliases, ['甲', '乙', '丙']);
    assert.equal(added.priority, 50);
    assert.deepEqual(added.scope, ['general', 'code', 'customer_service', 'creative']);

    await main.click('#user-dictionary-add-btn');
    await main.fill('#dictionary-term-input', '不该保存');
    for (const priority of ['50.5', '101']) {
      await main.fill('#dictionary-priority-input', priority);
      await main.click('#dictionary-save-btn');
      assert.equal(await text('#dictionary-form-error'), 'priority 必须是 0 到 100 的整数');
    }
    assert.equal((await listed()).length, 2, 'nothing was sent');
    await main.keyboard.press('Escape');
    assert.equal(await overlayOpen(), false);
  });

  it('resets an edit when add is pressed, and closes the overlay on a learning event', async () => {
    await main.click('.user-dictionary-item[data-entry-id] .user-dictionary-edit-btn');
    assert.equal(await text('#dictionary-save-btn'), '保存修改');
    await main.click('#dict-form-close');
    await main.click('#user-dictionary-add-btn');
    assert.equal(await main.inputValue('#dictionary-entry-id'), '');
    assert.equal(await main.inputValue('#dictionary-term-input'), '');
    assert.equal(await text('#dictionary-save-btn'), '保存词条');

    await main.fill('#dictionary-term-input', '留着');
    await program.control('emit', { event: 'auto_dict_learned', payload: { entry_id: 1, wrong_term: 'a', correct_term: 'b' } });
    await waitInPage(main, 'the overlay to close', () => document.getElementById('dict-form-overlay').hidden);
    assert.equal(await main.inputValue('#dictionary-term-input'), '留着');
  });

  it('keeps a learned entry\'s hidden settings and its badge through an edit', async () => {
    const learned = (await listed()).find((e) => e.term === LEARNED_TERM);
    await main.click(`.user-dictionary-item[data-entry-id="${learned.id}"] .user-dictionary-edit-btn`);
    await main.fill('#dictionary-notes-input', '改过');
    await main.click('#dictionary-save-btn');
    await waitInPage(main, 'the update toast', () => [...document.querySelectorAll('.toast')].some((t) => t.textContent === '✅ 词条已更新'));
    const after = (await listed()).find((e) => e.id === learned.id);
    assert.equal(after.notes, '改过');
    assert.equal(after.case_sensitive, true);
    assert.deepEqual(after.layer, ['protect']);
    assert.deepEqual(after.scope, ['code']);
    assert.equal(after.source, 'auto');
    await waitInPage(main, 'the badge after the edit', (id) =>
      document.querySelector(`.user-dictionary-item[data-entry-id="${id}"] .dict-badge-auto`)?.textContent === '自动学习', learned.id);
  });

  it('shows a markup-looking term as text and toasts a delete of an entry already gone', async () => {
    const term = '<img src=x onerror=alert(1)>';
    await addThroughForm({ term });
    await waitInPage(main, 'the new card', (t) => [...document.querySelectorAll('.dict-term')].some((e) => e.textContent === t), term);
    assert.equal(await main.locator('#user-dictionary-list img').count(), 0);

    const entry = (await listed()).find((e) => e.term === term);
    // Another window removes it first.
    assert.equal(await ipc('delete_user_dictionary_entry', { id: entry.id }), true);
    await main.click(`.user-dictionary-item[data-entry-id="${entry.id}"] .user-dictionary-delete-btn`);
    await main.click('.voxella-confirm-overlay .confirm-ok');
    await waitInPage(main, 'the delete toast', () => [...document.querySelectorAll('.toast')].some((t) => t.textContent === '✅ 词条已删除'));
    await waitInPage(main, 'its card gone', (id) => !document.querySelector(`.user-dictionary-item[data-entry-id="${id}"]`), entry.id);
  });

  it('shows the hidden main window on the tasks section on switch_to_tasks_tab', async () => {
    const mainShown = async () => (await program.control('window', { label: 'main' })).visible;
    await program.control('hide_window', { label: 'main' });
    assert.equal(await mainShown(), false);
    await main.evaluate(() => {
      document.getElementById('main-area').dataset.activeTab = 'home';
      document.getElementById('top-bar-title').textContent = '';
      document.getElementById('tab-tasks').classList.remove('active');
    });
    await program.control('emit', { event: 'switch_to_tasks_tab', payload: null });
    await waitInPage(main, 'the tasks section', () => document.getElementById('main-area').dataset.activeTab === 'tasks');
    assert.equal(await text('#top-bar-title'), '词典');
    assert.equal(await main.locator('#tab-tasks').isVisible(), true);
    await until('the main window shown', mainShown);
  });

  it('switches the section behind an open settings dialog and asks for the window', async () => {
    await main.click('#tab-home-btn');
    await main.click('#open-settings-direct');
    const asked = async () => (await program.control('commands')).filter((c) => c.command === 'restore_main_window_from_main').length;
    const before = await asked();
    await program.control('emit', { event: 'switch_to_tasks_tab', payload: null });
    await waitInPage(main, 'the tasks section', () => document.getElementById('main-area').dataset.activeTab === 'tasks');
    assert.equal(await text('#top-bar-title'), '词典');
    assert.equal(await main.locator('#settings-modal-backdrop').isVisible(), true, 'the settings dialog stays open');
    assert.equal(await asked(), before + 1);
    await main.click('#settings-modal-close');
  });

  it('closes the form on a sidebar, settings or account click', async () => {
    const closers = [
      ['#tab-history-btn', async () => {}],
      ['#open-settings-direct', () => main.click('#settings-modal-close')],
      ['#open-account-menu', () => main.keyboard.press('Escape')],
    ];
    for (const [opener, back] of closers) {
      await main.click('#tab-tasks-btn');
      await main.click('#user-dictionary-add-btn');
      assert.equal(await overlayOpen(), true);
      await main.click(opener);
      assert.equal(await overlayOpen(), false, opener);
      await back();
    }
    await main.click('#tab-tasks-btn');
  });

  it('writes the list, form, edit and empty pictures in both languages', async () => {
    const shoot = async (locale) => {
      await waitInPage(main, 'the toasts to go', () => !document.querySelector('.toast'));
      await main.click('.user-dictionary-item .user-dictionary-edit-btn');
      await screenshot(main, 'dictionary', `edit-${locale}`);
      await main.click('#dictionary-cancel-edit-btn');
      await screenshot(main, 'dictionary', `list-${locale}`);
      await main.click('#user-dictionary-add-btn');
      await main.fill('#dictionary-term-input', 'VOXELLA');
      await screenshot(main, 'dictionary', `form-${locale}`);
      await main.keyboard.press('Escape');
    };
    const reopen = async () => {
      await main.close();
      await openMain();
    };
    const clearAll = async () => {
      for (const entry of await listed()) await ipc('delete_user_dictionary_entry', { id: entry.id });
    };
    await shoot('zh-CN');
    assert.equal(await ipc('update_preference', { key: 'locale', value: 'en-US' }), null);
    await reopen();
    assert.equal(await text('#top-bar-title'), 'Dictionary');
    await shoot('en-US');
    await clearAll();
    await reopen();
    assert.equal(await text('.dict-empty-title'), 'No entries yet');
    await screenshot(main, 'dictionary', 'empty-en-US');
    assert.equal(await ipc('update_preference', { key: 'locale', value: 'zh-CN' }), null);
    await reopen();
    assert.equal(await text('.dict-empty-title'), '暂无词条');
    await screenshot(main, 'dictionary', 'empty-zh-CN');
  });
});
