// Files attached to a follow-up on the agent card, in headless Chromium against the running
// program: the card's add-file button opens the program's own open dialog (its answer scripted by
// the test control), the picked files are approved, and the follow-up sent to the agent service
// carries each one's name and Base64 contents as the program read them from disk.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { haveTools, launchBrowser, loadWav, openWindow, sleep, speechWav, startDictationBackend, startProgram, tempDir, until, waitInPage } from './harness.mjs';

const CARD = 'agent-card';
const VK_RCONTROL = 0xa3; // right Ctrl: the default ask binding
const NOTEPAD = 'C:\\Windows\\System32\\notepad.exe';
const TRANSCRIPT = '检查拼写错误';
const FOLLOW_UP = '请看附件';
const TOOLS = ['espeak-ng', 'sox', 'soxi'];

const sse = (...events) => ({ status: 200, stream: events.map((e) => ({ kind: 'write', data: `data: ${JSON.stringify(e)}\n\n` })) });
const answered = (runId, text) =>
  sse({ type: 'run_start', run_id: runId }, { type: 'final_answer_end', answer: { answer_markdown: text } }, { type: 'run_end', status: 'succeeded' });

describe('context files on the agent card', { skip: !haveTools(...TOOLS) && `needs ${TOOLS.join(', ')}` }, () => {
  let data;
  let backend;
  let program;
  let browser;
  let page;
  let wav;
  let wavSeconds;
  const files = {};

  const commands = async () => program.control('commands');
  const cardCommands = async (mark, name) => (await commands()).slice(mark).filter((c) => c.window === CARD && c.command === name);
  const requests = async (path) => JSON.parse((await backend.get('/__fake/requests')).toString('utf8')).filter((r) => r.method === 'POST' && r.path === path);

  // One spoken ask the card runs to its answer.
  async function ask() {
    const mark = (await commands()).length;
    const seen = (await program.control('events')).length;
    await loadWav(program, wav);
    await program.control('key', { vk: VK_RCONTROL });
    await until('recording', async () => (await program.control('events')).slice(seen).some((e) => e.event === 'task_state_changed' && e.payload.state === 'recording'));
    await sleep(wavSeconds * 1000 + 1500);
    await program.control('key', { vk: VK_RCONTROL });
    await until('the card to report its task', () => cardCommands(mark, 'report_help_me_do_agent_result').then((l) => l.length > 0 && l));
  }

  before(async () => {
    data = tempDir('voxella-e2e-context-files-');
    // A UTF-8 text and every byte value, so the Base64 round trip is checked on both.
    files.notes = join(data.dir, '笔记.md');
    writeFileSync(files.notes, '# 会议纪要\n第一条：拼写。\n');
    files.bytes = join(data.dir, 'bytes.txt');
    writeFileSync(files.bytes, Buffer.from(Array.from({ length: 512 }, (_, i) => i % 256)));
    files.never = join(data.dir, 'never.md');
    writeFileSync(files.never, 'not picked');
    files.dropped = join(data.dir, 'dropped.md');
    writeFileSync(files.dropped, 'dropped on the card');

    wav = speechWav(data.dir);
    wavSeconds = Number(execFileSync('soxi', ['-D', wav], { encoding: 'utf8' }).trim());
    backend = await startDictationBackend(data.dir, TRANSCRIPT, 'context');
    await backend.route('POST', '/api/agent/run', [answered('run-ctx', '好的。')]);
    await backend.route('POST', '/api/agent/continue', [answered('run-ctx', '已读附件。'), answered('run-ctx', '已读拖入的文件。')]);
    const base = `${backend.baseUrl}/api`;
    program = await startProgram(join(data.dir, 'home'), { PROXY_URL: base, VOICE_PROXY_TOKEN: 'voice-token-context', ASR_STOP_POST_ROLL_MS: '0' });
    const stubs = {
      get_preferences: { agent_takeover_active: true, voice_trigger_mode: 'toggle' },
      get_agent_proxy_base_url: base,
      get_agent_proxy_token: null,
      get_proxy_user_token: null,
      get_floating_work_area: { x: 0, y: 0, width: 1920, height: 1040, scale: 1, physical: true },
      activate_self_for_card: true,
      yield_activation_after_card_hide: null,
    };
    for (const [command, answer] of Object.entries(stubs)) await program.control('stub_command', { command, answer });
    await program.ensureWindow(CARD, 'agent-card.html');
    browser = await launchBrowser();
    page = await openWindow(browser, program, CARD);
    await waitInPage(page, 'the card to hear tasks', () => document.getElementById('agent-card')?.dataset.host === 'listening');
    await program.control('open_app', { exe: NOTEPAD, title: 'Notepad' });
    await ask();
    await page.click('.continue-btn');
    await waitInPage(page, 'the follow-up bar', () => document.querySelector('.followup-bar .attach-btn') !== null);
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    await backend?.stop();
    data?.remove();
  });

  const chips = () => page.evaluate(() => [...document.querySelectorAll('.followup-bar .attachment')].map((c) => c.firstChild?.textContent ?? ''));

  it('a cancelled pick attaches nothing', async () => {
    const mark = (await commands()).length;
    await program.control('dialog_answer', { cancel: true });
    await page.click('.attach-btn');
    const [call] = await until('pick_files answered', () => cardCommands(mark, 'pick_files').then((l) => l.length > 0 && l));
    assert.ok(call);
    // The page renders after the answer; a short settle, then still no chips.
    await sleep(300);
    assert.deepEqual(await chips(), []);
  });

  it('two picked files are read back with their exact bytes in the follow-up', async () => {
    const mark = (await commands()).length;
    const shownBefore = (await program.control('dialogs_shown')).dialogs.length;
    await program.control('dialog_answer', { paths: [files.notes, files.bytes] });
    await page.click('.attach-btn');
    await until('two attachment chips', async () => (await chips()).length === 2);

    // The program's multi-select open dialog with its one filter.
    const shown = (await program.control('dialogs_shown')).dialogs.slice(shownBefore);
    assert.deepEqual(shown, [
      { kind: 'open', proposed_name: '', multiple: true, filters: [{ name: 'VOXELLA 支持的文件', extensions: ['md', 'txt', 'pdf', 'xlsx', 'pptx', 'docx'] }] },
    ]);

    await sendFollowUp();
    const [sent] = await until('the follow-up at the agent service', () => requests('/api/agent/continue').then((l) => l.length > 0 && l));
    const body = JSON.parse(sent.body);
    assert.equal(body.follow_up, FOLLOW_UP);
    assert.equal(body.run_id, 'run-ctx');
    assert.deepEqual(
      body.context_uploads.map((u) => u.filename),
      ['笔记.md', 'bytes.txt'],
    );
    for (const [upload, path] of [
      [body.context_uploads[0], files.notes],
      [body.context_uploads[1], files.bytes],
    ]) {
      assert.match(upload.content_base64, /^[A-Za-z0-9+/]*={0,2}$/);
      assert.deepEqual(Buffer.from(upload.content_base64, 'base64'), readFileSync(path));
    }
    const reads = await cardCommands(mark, 'read_context_files');
    assert.deepEqual(reads.map((c) => c.args), [{ paths: [files.notes, files.bytes] }]);
    // A follow-up sent with its files clears them.
    await until('the chips cleared after the send', async () => (await chips()).length === 0);
  });

  // Drops reach the page as the webview's own DOM event, each file carrying its full path.
  const domDrop = (path) =>
    page.evaluate((p) => {
      const file = new File(['ignored'], p.split('/').pop());
      Object.defineProperty(file, 'path', { value: p });
      const transfer = new DataTransfer();
      transfer.items.add(file);
      document.querySelector('.followup-bar').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, path);

  // Each case starts from an empty follow-up bar, whatever the case before left in it.
  async function clearBar() {
    // Clicked in the page, so a re-render between finding the button and clicking it cannot strand the click.
    await until('an empty follow-up bar', () => page.evaluate(() => {
      const remove = document.querySelector('.followup-bar .attachment-remove');
      remove?.click();
      return !remove;
    }));
    await page.fill('.followup-input', '');
  }

  async function sendFollowUp() {
    await page.fill('.followup-input', FOLLOW_UP);
    await page.press('.followup-input', 'Enter');
  }

  it('a file the page names that the program never saw dropped or picked is refused', async () => {
    await clearBar();
    const mark = (await commands()).length;
    const sentBefore = (await requests('/api/agent/continue')).length;
    await domDrop(files.never);
    await until('the chip', async () => (await chips()).includes('never.md'));
    await sendFollowUp();
    await until('read_context_files asked', () => cardCommands(mark, 'read_context_files').then((l) => l.length > 0));
    // The follow-up failed on the refusal: its words are given back and nothing was sent.
    await waitInPage(page, 'the follow-up given back', (text) => document.querySelector('.followup-input')?.value === text, FOLLOW_UP);
    assert.deepEqual((await cardCommands(mark, 'read_context_files')).map((c) => c.args), [{ paths: [files.never] }]);
    assert.equal((await requests('/api/agent/continue')).length, sentBefore);
  });

  it('a file dropped on the window is approved before the page sees it, and is read', async () => {
    await clearBar();
    const sentBefore = (await requests('/api/agent/continue')).length;
    await program.control('drop_files', { label: CARD, paths: [files.dropped] });
    await domDrop(files.dropped);
    await until('the chip', async () => (await chips()).includes('dropped.md'));
    await sendFollowUp();
    const sent = await until('the follow-up at the agent service', () => requests('/api/agent/continue').then((l) => l.length > sentBefore && l.at(-1)));
    const uploads = JSON.parse(sent.body).context_uploads;
    assert.deepEqual(
      uploads.map((u) => [u.filename, Buffer.from(u.content_base64, 'base64').toString('utf8')]),
      [['dropped.md', 'dropped on the card']],
    );
  });
});
