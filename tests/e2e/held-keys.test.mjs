// Held keys and chords on the simulated desktop, through the same input the program's hooks and
// shortcuts see: in hold mode a long press of the speak key ends in a long-organize card, the
// translate chord held through a recording translates it, and within the post-insert window the
// undo shortcut erases the insertion and the send shortcut submits it. The fake backend answers
// every recording with the same long transcript; each case scripts its own rewrite answer.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { haveTools, launchBrowser, loadWav, sleep, speechWav, startDictationBackend, startProgram, tempDir, until, waitInPage } from './harness.mjs';

const VK_RMENU = 0xa5; // right Alt: the speak binding
const VK_RCONTROL = 0xa3; // right Ctrl + right Shift: the translate binding
const VK_RSHIFT = 0xa1;
const VK_LCONTROL = 0xa2; // Ctrl+Shift+Z and Ctrl+Shift+Enter: the undo and send shortcuts
const VK_LSHIFT = 0xa0;
const VK_Z = 0x5a;
const VK_RETURN = 0x0d;
const TELEGRAM = 'C:\\Program Files\\Telegram Desktop\\Telegram.exe';
const CARD = 'result-card';
// 80 characters or more make a dictation a long press.
const LONG_TRANSCRIPT = '今天的会议讨论了三个问题。'.repeat(7);
const TOOLS = ['espeak-ng', 'sox', 'soxi'];

const rewriteAnswer = (answer) => [{ status: 200, body: JSON.stringify({ provider: 'prov-held', prompt_version: 'v1', ...answer }) }];

describe('held keys and chords', { skip: !haveTools(...TOOLS) && `needs ${TOOLS.join(', ')}` }, () => {
  let data;
  let backend;
  let program;
  let browser;
  let wavMs;
  let wav;

  const events = async (seen) => (await program.control('events')).slice(seen).filter((e) => e.event !== 'capsule_audio_level');
  const brief = (e) => (e.event === 'task_state_changed' ? `${e.payload.state}/${e.payload.press_type}` : e.event);
  const shown = async (seen) => `\n${(await events(seen)).map(brief).join(', ')}\n${program.log()}`;
  const rewrites = async () =>
    JSON.parse((await backend.get('/__fake/requests')).toString('utf8')).filter((r) => r.path === '/api/rewrite');

  // What a wait that gave up tells: the events since `seen` and the program's output.
  const telling = (seen) => ({ detail: () => shown(seen) });

  async function recordingStarted(seen, pressType) {
    await until(`a ${pressType} recording`, async () => (await events(seen)).some((e) => brief(e) === `recording/${pressType}`), telling(seen));
  }

  // Waits until the task is idle again and its trace went out.
  async function idleAgain(seen) {
    await until(
      'the task to end',
      async () => {
        const list = await events(seen);
        const idle = list.findIndex((e) => brief(e).startsWith('idle/'));
        return idle >= 0 && list.slice(idle).some((e) => e.event === 'debug_trace_updated');
      },
      telling(seen),
    );
  }

  // One dictation held on the speak key: down, the sentence plays, up.
  async function holdSpeakKey() {
    const seen = (await program.control('events')).length;
    await loadWav(program, wav);
    await program.control('key_down', { vk: VK_RMENU });
    await recordingStarted(seen, 'short');
    await sleep(wavMs + 1000);
    await program.control('key_up', { vk: VK_RMENU });
    return seen;
  }

  // A dictation whose long-organize answer is plain text, pasted into a fresh chat window.
  async function pastedDictation(text) {
    const { hwnd } = await program.control('open_app', { exe: TELEGRAM, title: 'Telegram' });
    await backend.route('POST', '/api/rewrite', rewriteAnswer({ text, output_kind: 'text' }));
    const seen = await holdSpeakKey();
    await idleAgain(seen);
    const field = (await program.control('field_text', { hwnd })).text;
    assert.ok(field.startsWith(text.replace(/。$/, '')), `pasted: ${field}`);
    return { hwnd, field, seen };
  }

  before(async () => {
    data = tempDir('voxella-e2e-held-');
    wav = speechWav(data.dir);
    wavMs = Number(execFileSync('soxi', ['-D', wav], { encoding: 'utf8' }).trim()) * 1000;
    backend = await startDictationBackend(data.dir, LONG_TRANSCRIPT, 'held');
    program = await startProgram(join(data.dir, 'home'), {
      PROXY_URL: `${backend.baseUrl}/api`,
      VOICE_PROXY_TOKEN: 'voice-token-held',
      ASR_STOP_POST_ROLL_MS: '0',
      TARN_VOICE_MODE: 'hold',
    });
    browser = await launchBrowser(undefined, { locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    await backend?.stop();
    data?.remove();
  });

  it('refuses keys that are no virtual-key code and chords it cannot hold', async () => {
    for (const [op, body] of [
      ['key_down', { vk: 0 }],
      ['key_up', { vk: 255 }],
      ['key_down', {}],
      ['chord', { keys: [] }],
      ['chord', { keys: [VK_LCONTROL, 'Z'] }],
      ['chord', { keys: [VK_LCONTROL], hold_ms: 10_001 }],
    ]) {
      await assert.rejects(program.control(op, body), /vk must be|keys must|hold_ms must/, `${op} ${JSON.stringify(body)}`);
    }
  });

  it('a long press of the speak key ends in the long-organize card, outline first', async () => {
    await program.control('open_app', { exe: TELEGRAM, title: 'Telegram' });
    const card = { card_kind: 'long_organize', body: '会议讨论了三个问题。', outline: ['一', '二', '三'] };
    await backend.route('POST', '/api/rewrite', rewriteAnswer({ text: '会议讨论了三个问题。', output_kind: 'card', result_card: card }));
    const page = await browser.newPage();
    await page.goto(await program.launchUrl(CARD));
    await waitInPage(page, 'the result card page to boot', () => document.getElementById('app')?.dataset.ready === 'program');

    const seen = await holdSpeakKey();
    const show = await until(
      'the long-organize card',
      async () => (await events(seen)).find((e) => e.event === 'result_card_show'),
      telling(seen),
    );
    assert.equal(show.payload.kind, 'long_organize');
    assert.deepEqual(show.payload.result_card.outline, ['一', '二', '三']);
    assert.ok((await events(seen)).some((e) => brief(e) === 'organizing/long'));
    const sent = (await rewrites()).at(-1);
    assert.equal(JSON.parse(sent.body).raw_asr, LONG_TRANSCRIPT);

    await waitInPage(page, 'the card on the page', () => document.querySelector('.result-card'));
    const order = await page.$eval('.result-body', (body) =>
      [...body.children].map((node) => (node.matches('.result-text') ? 'body' : node.querySelector('ol, ul').tagName)),
    );
    assert.deepEqual(order, ['OL', 'body']);
    assert.deepEqual(await page.$$eval('.result-section ol li', (all) => all.map((li) => li.textContent)), ['一', '二', '三']);
    await page.keyboard.press('Escape');
    await until('the card closed', async () => !(await program.control('window', { label: CARD })).visible);
    await page.close();
  });

  it('the translate chord held through a recording pastes its translation', async () => {
    const { hwnd } = await program.control('open_app', { exe: TELEGRAM, title: 'Telegram' });
    await backend.route('POST', '/api/rewrite', rewriteAnswer({ text: 'The meeting discussed three questions.' }));
    const seen = (await program.control('events')).length;
    await loadWav(program, wav);
    await program.control('chord', { keys: [VK_RCONTROL, VK_RSHIFT], hold_ms: Math.round(wavMs + 2000) });
    await idleAgain(seen);
    assert.ok((await events(seen)).some((e) => brief(e) === 'recording/translation'), await shown(seen));
    assert.equal(JSON.parse((await rewrites()).at(-1).body).task_type, 'translation');
    assert.match((await program.control('field_text', { hwnd })).text, /^The meeting discussed three questions/);
  });

  it('the undo shortcut within the post-insert window erases the insertion', async () => {
    const { hwnd, seen } = await pastedDictation('整理好的文字。');
    await program.control('chord', { keys: [VK_LCONTROL, VK_LSHIFT, VK_Z] });
    await until('the field emptied', async () => (await program.control('field_text', { hwnd })).text === '', telling(seen));
    assert.equal((await events(seen)).filter((e) => e.event === 'error_notice').length, 0);
  });

  it('the send shortcut within the post-insert window submits the insertion', async () => {
    const { hwnd, field, seen } = await pastedDictation('发出去的文字。');
    await program.control('chord', { keys: [VK_LCONTROL, VK_LSHIFT, VK_RETURN] });
    const sent = await until('the submission', async () => {
      const list = (await program.control('submissions', { hwnd })).submissions;
      return list.length > 0 && list;
    }, telling(seen));
    assert.deepEqual(sent, [field]);
    assert.equal((await program.control('field_text', { hwnd })).text, '');
  });
});
