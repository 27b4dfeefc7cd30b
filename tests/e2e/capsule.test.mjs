// The capsule's page in headless Chromium against the running program: a real dictation on the
// simulated desktop drives its stages and its level meter, the test control emits the events a
// dictation does not (a learned word, the agent card, notices), and the page's window commands
// are read back from the program. One program run serves the whole file; the sign-in case runs
// last, since it stops every later recording.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { findFile, haveTools, launchBrowser, loadWav, openWindow, screenshot, sleep, speechWav, startDictationBackend, startProgram, tempDir, until, waitInPage } from './harness.mjs';

const LABEL = 'capsule';
const VK_RMENU = 0xa5; // right Alt: the default speak binding
const NOTEPAD = 'C:\\Windows\\System32\\notepad.exe';
const TRANSCRIPT = '今天天气不错';
const TOOLS = ['espeak-ng', 'sox', 'soxi', 'sqlite3'];
const LEARNED_TERM = '沃克塞拉';
// The simulated screen: 1920 × 1080 at 96 DPI with a 40 px taskbar.
const PRIMARY_AREA = { x: 0, y: 0, width: 1920, height: 1040, scale: 1, physical: true };

describe('capsule page', { skip: !haveTools(...TOOLS) && `needs ${TOOLS.join(', ')}` }, () => {
  let data;
  let backend;
  let program;
  let browser;
  let page;
  let wav;
  let wavSeconds;
  const dialogs = [];

  const commands = async () => (await program.control('commands')).filter((c) => c.window === LABEL);
  const win = () => program.control('window', { label: LABEL });
  const dataset = () => page.evaluate(() => ({ ...document.getElementById('app').dataset }));
  const shownText = () => page.evaluate(() => document.querySelector('.capsule-text')?.textContent ?? '');
  const invokeInPage = (cmd, args) => page.evaluate(([c, a]) => window.__voxellaIpc.invoke(c, a), [cmd, args]);
  const emit = (event, payload) => program.control('emit', { event, payload });
  const mouseCalls = async (mark) =>
    (await commands())
      .slice(mark)
      .filter((c) => c.command === 'plugin:window|set_ignore_cursor_events')
      .map((c) => c.args.value);

  // One dictation: key tap, the sentence, key tap. Samples the page while it runs and answers the
  // stages it showed (in order, without repeats) and the meter levels it drew while recording;
  // `shows: false` where the capsule must stay hidden.
  async function dictate({ shows = true } = {}) {
    const seen = (await program.control('events')).length;
    const stages = [];
    const levels = [];
    let sampling = true;
    const sample = async () => {
      const d = await dataset();
      const stage = d.shown === 'true' && d.view === 'stage' ? d.stage : 'hidden';
      if (stages.at(-1) !== stage) stages.push(stage);
      if (d.stage === 'recording' && d.level !== undefined) levels.push(Number(d.level));
    };
    const sampler = (async () => {
      while (sampling) {
        await sample();
        await sleep(10);
      }
    })();
    // The levels are kept by the page itself as it draws them: a starved page answers the sampler
    // too seldom to see the meter move.
    await page.evaluate(() => {
      const app = document.getElementById('app');
      window.__e2eLevelObserver?.disconnect();
      window.__e2eLevels = [];
      const keep = () => {
        if (app.dataset.stage === 'recording' && app.dataset.level !== undefined) window.__e2eLevels.push(Number(app.dataset.level));
      };
      window.__e2eLevelObserver = new MutationObserver(keep);
      window.__e2eLevelObserver.observe(app, { attributes: true, attributeFilter: ['data-level', 'data-stage'] });
    });
    const drawn = () => page.evaluate(() => window.__e2eLevels);
    await loadWav(program, wav);
    await program.control('key', { vk: VK_RMENU });
    await until('recording', async () => (await program.control('events')).slice(seen).some((e) => e.event === 'task_state_changed' && e.payload.state === 'recording'));
    const playedOut = Date.now() + wavSeconds * 1000 + 1500;
    // A loaded machine may take a while to place and show the window: the recording lasts until it
    // has, and until its meter moved or the voice has played out.
    if (shows) {
      await until('the page showing the recording', async () =>
        stages.includes('recording') && (new Set(await drawn()).size > 1 || Date.now() > playedOut),
      );
    } else {
      // Short: the learned word's card it runs beside lasts 8 s from its event.
      await sleep(2000);
    }
    await program.control('key', { vk: VK_RMENU });
    await until('the task idle', async () => (await program.control('events')).slice(seen).some((e) => e.event === 'task_state_changed' && e.payload.state === 'idle'));
    await until('the capsule hidden', async () => !(await win()).visible);
    sampling = false;
    await sampler;
    // The page marks itself hidden before it asks the program to hide the window.
    await until('the page to mark itself hidden', async () => (await dataset()).shown !== 'true');
    await sample();
    levels.push(...(await drawn()));
    return { stages, levels, seen };
  }

  // A PNG of each stage, driven by the events a dictation sends (a screenshot takes longer than
  // the short stages of a real one last).
  async function stageShots(locale) {
    const steps = [
      ['listening', 'recording', 'pending', 'capsule.listening'],
      ['recording', 'recording', 'short', 'capsule.recording'],
      ['transcribing', 'transcribing', 'short', 'capsule.transcribing'],
      ['organizing', 'organizing', 'long', 'capsule.organizing'],
      ['done', 'injecting', 'long', 'capsule.done'],
    ];
    for (const [name, state, press] of steps) {
      await emit('task_state_changed', { state, trace_id: `trace-shots-${locale}`, domain: null, press_type: press });
      await until(`the ${name} stage`, async () => (await dataset()).stage === (state === 'injecting' ? 'done' : state));
      if (name === 'recording') {
        await emit('capsule_audio_level', 0.6);
        await until('the level drawn', async () => (await dataset()).level === '0.6');
      }
      await until('the window shown', async () => (await win()).visible);
      await screenshot(page, 'capsule', `${locale}-${name}`);
    }
    await emit('task_state_changed', { state: 'idle', trace_id: '', domain: null, press_type: null });
    await until('the capsule hidden', async () => !(await win()).visible);
  }

  before(async () => {
    data = tempDir('voxella-e2e-capsule-');
    // Long enough that a loaded machine shows the recording while the voice still moves the meter
    // (a dictation stops as soon as the meter has moved).
    wav = speechWav(
      data.dir,
      'the weather is fine today, and tomorrow it will be fine again, they say on the radio; ' +
        'the weather is fine today, and tomorrow it will be fine again, they say on the radio',
    );
    wavSeconds = Number(execFileSync('soxi', ['-D', wav], { encoding: 'utf8' }).trim());
    backend = await startDictationBackend(data.dir, TRANSCRIPT, 'capsule');
    const home = join(data.dir, 'home');
    const env = { PROXY_URL: `${backend.baseUrl}/api`, VOICE_PROXY_TOKEN: 'voice-token-capsule', ASR_STOP_POST_ROLL_MS: '0' };
    // A first run makes app.db; an entry as automatic learning leaves it goes in before the run
    // under test, since only a learned entry can be undone.
    program = await startProgram(home, env);
    await loadWav(program, wav);
    await program.stop();
    execFileSync('sqlite3', [
      findFile(home, 'app.db'),
      "INSERT INTO dictionary_entries (term, aliases_json, type, layer_json, scope_json, priority, case_sensitive, source) " +
        `VALUES ('${LEARNED_TERM}', '["我可赛拉"]', 'general', '["protect"]', '["general"]', 85, 0, 'auto')`,
    ]);
    program = await startProgram(home, env);
    await program.ensureWindow(LABEL, 'capsule.html');
    browser = await launchBrowser(undefined, { locale: 'zh-CN' });
    page = await openWindow(browser, program, LABEL);
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      void d.dismiss();
    });
    await waitInPage(page, 'the capsule to hear events', () => document.getElementById('app')?.dataset.host === 'listening');
    // The work area of the monitor under the foreground window, where the program can already tell.
    const real = await invokeInPage('get_floating_work_area', {}).then(
      (a) => a,
      () => null,
    );
    if (!real) await program.control('stub_command', { command: 'get_floating_work_area', answer: PRIMARY_AREA });
    await program.control('open_app', { exe: NOTEPAD, title: 'Notepad' });
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    await backend?.stop();
    data?.remove();
  });

  it('follows a real dictation: placed above the taskbar, recording with a moving meter, transcribing, done, hidden', async () => {
    assert.equal((await win()).visible, false, 'hidden until a task starts');
    const mark = (await commands()).length;
    const { stages, levels, seen } = await dictate();
    assert.deepEqual(
      stages.filter((s) => s !== 'hidden'),
      ['recording', 'transcribing', 'done'].filter((s) => stages.includes(s)),
    );
    assert.ok(stages.includes('recording') && stages.includes('done'), `stages: ${stages.join(' → ')}`);
    assert.equal(stages.at(-1), 'hidden');
    assert.ok(levels.every((l) => l >= 0 && l <= 1), `levels: ${levels}`);
    // On failure, what the program sent beside what the page drew tells a silent microphone from
    // a page that missed the levels, and the capture's own lines whether it rebuilt its stream.
    const sent = (await program.control('events')).slice(seen).filter((e) => e.event === 'capsule_audio_level');
    const healed = program.log().split('\n').filter((l) => l.includes('[audio-heal]'));
    assert.ok(
      new Set(levels).size > 1,
      `the meter moved: drew ${[...new Set(levels)].join(',')} (${levels.length} draws); ` +
        `the program sent ${sent.length} levels: ${[...new Set(sent.map((e) => e.payload))].slice(0, 20).join(',')}; ` +
        (healed.length ? healed.join(' / ') : 'its stream was not rebuilt'),
    );
    const placed = (await commands()).slice(mark).find((c) => c.command === 'plugin:window|set_position');
    assert.deepEqual(placed.args.value, { Physical: { x: 820, y: 980 } });
    const w = await win();
    assert.deepEqual([w.x, w.y, w.logical_width, w.logical_height], [820, 980, 280, 44]);
    // The capsule never took the mouse during the dictation.
    assert.deepEqual(await mouseCalls(mark), []);
    await stageShots('zh-CN');
  });

  it('on a 120-DPI monitor is placed in logical pixels and set × 1.25 in physical ones', async () => {
    await program.control('add_monitor', { monitor: [1920, 0, 4320, 1350], work: [1920, 0, 4320, 1300], dpi: 120 });
    await program.control('stub_command', { command: 'get_floating_work_area', answer: { x: 1920, y: 0, width: 2400, height: 1300, scale: 1.25, physical: true } });
    const mark = (await commands()).length;
    await emit('task_state_changed', { state: 'recording', trace_id: 'trace-dpi', domain: null, press_type: 'short' });
    await until('the capsule shown', async () => (await win()).visible);
    const placed = (await commands()).slice(mark).find((c) => c.command === 'plugin:window|set_position');
    // In logical pixels 1920 / 1.25 = 1536 to the area's left, (1920 − 280) / 2 = 820 into it and
    // 1040 − 44 − 16 = 980 down; the window is set at 1920 + 820 × 1.25, 980 × 1.25.
    assert.deepEqual(placed.args.value, { Physical: { x: 2945, y: 1225 } });
    const w = await win();
    assert.deepEqual([w.x, w.y, w.width, w.height], [2945, 1225, 350, 55]);
    await emit('task_state_changed', { state: 'idle', trace_id: '', domain: null, press_type: null });
    await until('the capsule hidden', async () => !(await win()).visible);
    await program.control('stub_command', { command: 'get_floating_work_area', answer: PRIMARY_AREA });
  });

  it('draws only levels in 0..1 while recording, and none after', async () => {
    await emit('task_state_changed', { state: 'recording', trace_id: 'trace-level', domain: null, press_type: 'short' });
    await until('recording shown', async () => (await dataset()).stage === 'recording');
    await emit('capsule_audio_level', 0.25);
    await until('0.25 drawn', async () => (await dataset()).level === '0.25');
    for (const bad of ['0.5', -1, 7, null]) await emit('capsule_audio_level', bad);
    await emit('capsule_audio_level', 0.75);
    await until('0.75 drawn', async () => (await dataset()).level === '0.75');
    await emit('task_state_changed', { state: 'transcribing', trace_id: 'trace-level', domain: null, press_type: 'short' });
    await until('the meter reset', async () => (await dataset()).level === '0');
    await emit('capsule_audio_level', 0.8);
    await sleep(200);
    assert.equal((await dataset()).level, '0');
    await emit('task_state_changed', { state: 'idle', trace_id: '', domain: null, press_type: null });
    await until('the capsule hidden', async () => !(await win()).visible);
  });

  it('shows notices as text, in Chinese and in English', async () => {
    const markup = '<img src=x onerror=alert(1)>';
    await emit('error_notice', { code: 'ERR_SND_001', message: 'send failed' });
    await until('the notice', async () => (await shownText()) === '发送未成功' && (await win()).visible);
    await screenshot(page, 'capsule', 'zh-CN-notice');
    await emit('error_notice', { code: 'ERR_SOMETHING_NEW', message: markup });
    await until('the unknown notice', async () => (await shownText()) === '识别未成功');
    assert.equal(await page.evaluate(() => document.querySelector('.capsule-detail')?.textContent), markup);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#app img').length), 0);
    await sleep(100);
    assert.deepEqual(dialogs, []);
    await until('the capsule hidden', async () => !(await win()).visible);
  });

  it('offers Undo for a learned word: takes the mouse, undoes it once, tells the pages, gives the mouse back', async () => {
    const listed = await invokeInPage('list_user_dictionary_entries', {});
    const id = (Array.isArray(listed) ? listed : (listed.entries ?? [])).find((e) => e.term === LEARNED_TERM)?.id;
    assert.ok(Number.isInteger(id), `listed: ${JSON.stringify(listed)}`);
    const mark = (await commands()).length;
    const seen = (await program.control('events')).length;
    await emit('auto_dict_learned', { entry_id: id, wrong_term: '我可赛拉', correct_term: LEARNED_TERM });
    await until('the card shown', async () => (await win()).visible && (await dataset()).card === 'offer');
    assert.deepEqual(await mouseCalls(mark), [false]);
    await screenshot(page, 'capsule', 'zh-CN-learned');
    await page.click('.capsule-undo');
    await until('undone', async () => (await dataset()).card === 'undone');
    const undos = (await commands()).slice(mark).filter((c) => c.command === 'undo_auto_dict_entry');
    assert.deepEqual(undos.map((c) => c.args), [{ id }]);
    const done = (await program.control('events')).slice(seen).filter((e) => e.event === 'auto_dict_undo_done');
    assert.deepEqual(done.map((e) => e.payload), [{ entry_id: id }]);
    const left = await invokeInPage('list_user_dictionary_entries', {});
    assert.ok(!JSON.stringify(left).includes(LEARNED_TERM), 'the entry is gone');
    await until('the card gone', async () => !(await win()).visible);
    assert.deepEqual(await mouseCalls(mark), [false, true]);
  });

  it('shows the undo failure when the command fails', async () => {
    await program.control('stub_command', { command: 'undo_auto_dict_entry', answer: false });
    await emit('auto_dict_learned', { entry_id: 999, wrong_term: 'a', correct_term: 'b' });
    await until('the card shown', async () => (await dataset()).card === 'offer');
    await page.click('.capsule-undo');
    await until('failed', async () => (await dataset()).card === 'failed');
    assert.equal(await page.evaluate(() => document.querySelector('.capsule-card-desc')?.textContent), '撤销失败，请稍后在词典中手动删除');
    await until('the card gone', async () => !(await win()).visible);
    await program.control('unstub_command', { command: 'undo_auto_dict_entry' });
  });

  it('stays out of a visible agent card: a dictation then neither shows it nor takes the mouse', async () => {
    await emit('agent_card_visibility', { visible: true });
    await emit('agent_card_visibility', { visible: 'yes' });
    const mark = (await commands()).length;
    await emit('auto_dict_learned', { entry_id: 5, wrong_term: 'a', correct_term: 'b' });
    const { stages } = await dictate({ shows: false });
    assert.deepEqual(stages, ['hidden']);
    const own = (await commands()).slice(mark).map((c) => c.command);
    assert.ok(!own.includes('plugin:window|show'), own.join(', '));
    assert.deepEqual(await mouseCalls(mark), []);
    // When the agent card goes, the word's card shows and takes the mouse until its time ran out.
    await emit('agent_card_visibility', { visible: false });
    await until('the held card shown', async () => (await win()).visible && (await dataset()).card === 'offer');
    assert.deepEqual(await mouseCalls(mark), [false]);
    await until('the card gone', async () => !(await win()).visible);
    assert.deepEqual(await mouseCalls(mark), [false, true]);
  });

  it('in English, after the language changed', async () => {
    await program.control('stub_command', { command: 'get_preferences', answer: { locale: 'en-US' } });
    await emit('locale_changed', { locale: 'en-US' });
    await emit('error_notice', { code: 'ERR_LOGIN_001', message: '' });
    await until('the English notice', async () => (await shownText()) === 'Please sign in first' && (await dataset()).view === 'notice' && (await win()).visible);
    await screenshot(page, 'capsule', 'en-US-notice');
    await until('the capsule hidden', async () => !(await win()).visible);
    const { stages } = await dictate();
    await stageShots('en-US');
    assert.ok(stages.includes('recording') && stages.includes('done'), `stages: ${stages.join(' → ')}`);
    await program.control('unstub_command', { command: 'get_preferences' });
    await emit('locale_changed', { locale: 'zh-CN' });
  });

  it('with the voice gate ready and nobody signed in, a key press shows the sign-in notice and no recording', async () => {
    // Only main's sign-in client sets the gate.
    await assert.rejects(invokeInPage('mark_voice_gate_ready', { authed: false }), /not allowed/);
    const main = await openWindow(browser, program, 'main');
    try {
      assert.equal(await main.evaluate(() => window.__voxellaIpc.invoke('mark_voice_gate_ready', { authed: false })), null);
    } finally {
      await main.close();
    }
    const seen = (await program.control('events')).length;
    await program.control('key', { vk: VK_RMENU });
    await until('the sign-in notice', async () => (await shownText()) === '请先登录后使用');
    const d = await dataset();
    assert.equal(d.view, 'notice');
    assert.equal(d.stage, '');
    const states = (await program.control('events')).slice(seen).filter((e) => e.event === 'task_state_changed');
    assert.deepEqual(states, []);
  });
});
