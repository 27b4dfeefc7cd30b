// The agent card's page in headless Chromium against the running program: an ask key press over
// a spoken sentence becomes a HelpMeDo task the program hands over, the page acknowledges it,
// runs it on the fake backend's agent stream and reports the outcome back to the program.
// Commands whose program side is not part of this run are answered by the test control's stubs.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { haveTools, launchBrowser, loadWav, openWindow, sleep, speechWav, startDictationBackend, startProgram, tempDir, until, waitInPage } from './harness.mjs';

const CARD = 'agent-card';
const VK_RCONTROL = 0xa3; // right Ctrl: the default ask binding
const NOTEPAD = 'C:\\Windows\\System32\\notepad.exe';
// The intent router plans this one as a text task for the agent.
const TRANSCRIPT = '检查拼写错误';
const ANSWER = '拼写没有问题。';
const TOOLS = ['espeak-ng', 'sox', 'soxi'];

const sse = (...events) => ({ status: 200, stream: events.map((e) => ({ kind: 'write', data: `data: ${JSON.stringify(e)}\n\n` })) });
const SUCCEEDED = sse(
  { type: 'run_start', run_id: 'run-ok' },
  { type: 'final_answer_end', answer: { answer_markdown: ANSWER } },
  { type: 'run_end', status: 'succeeded' },
);
const FAILED = sse(
  { type: 'run_start', run_id: 'run-bad' },
  { type: 'run_error', code: 'E_FAKE_AGENT', message_safe: 'the fake refused' },
  { type: 'run_end', status: 'failed' },
);

describe('agent card page', { skip: !haveTools(...TOOLS) && `needs ${TOOLS.join(', ')}` }, () => {
  let data;
  let backend;
  let program;
  let browser;
  let page;
  let wav;
  let wavSeconds;

  const commands = async () => program.control('commands');
  const cardCommands = async (mark, name) => (await commands()).slice(mark).filter((c) => c.window === CARD && c.command === name);

  // One ask: key tap, the sentence, key tap; answers the task's id once the card reported it.
  async function ask() {
    const mark = (await commands()).length;
    const seen = (await program.control('events')).length;
    await loadWav(program, wav);
    await program.control('key', { vk: VK_RCONTROL });
    await until('recording', async () => (await program.control('events')).slice(seen).some((e) => e.event === 'task_state_changed' && e.payload.state === 'recording'));
    await sleep(wavSeconds * 1000 + 1500);
    await program.control('key', { vk: VK_RCONTROL });
    const [report] = await until('the card to report its task', () => cardCommands(mark, 'report_help_me_do_agent_result').then((l) => l.length > 0 && l));
    return { mark, seen, report };
  }

  // The program's own view of a task: the last upsert it emitted for it.
  async function coreView(taskId, status) {
    return until(`task ${taskId} ${status} in the program`, async () => {
      const upserts = (await program.control('events')).filter((e) => e.event === 'help_me_do_task_upsert' && e.payload.task?.task_id === taskId);
      const last = upserts.at(-1)?.payload.task;
      return last?.status === status && last;
    });
  }

  before(async () => {
    data = tempDir('voxella-e2e-agent-card-');
    wav = speechWav(data.dir);
    wavSeconds = Number(execFileSync('soxi', ['-D', wav], { encoding: 'utf8' }).trim());
    backend = await startDictationBackend(data.dir, TRANSCRIPT, 'agent');
    await backend.route('POST', '/api/agent/run', [SUCCEEDED, FAILED]);
    const base = `${backend.baseUrl}/api`;
    program = await startProgram(join(data.dir, 'home'), { PROXY_URL: base, VOICE_PROXY_TOKEN: 'voice-token-agent', ASR_STOP_POST_ROLL_MS: '0' });
    const stubs = {
      get_preferences: { agent_takeover_active: true, voice_trigger_mode: 'toggle' },
      get_agent_proxy_base_url: base,
      get_agent_proxy_token: null,
      get_proxy_user_token: null,
      get_floating_work_area: { x: 0, y: 0, width: 3840, height: 2080, scale: 2, physical: true },
      activate_self_for_card: true,
      yield_activation_after_card_hide: null,
    };
    for (const [command, answer] of Object.entries(stubs)) await program.control('stub_command', { command, answer });
    await program.ensureWindow(CARD, 'agent-card.html');
    browser = await launchBrowser();
    page = await openWindow(browser, program, CARD);
    await waitInPage(page, 'the card to hear tasks', () => document.getElementById('agent-card')?.dataset.host === 'listening');
    await program.control('open_app', { exe: NOTEPAD, title: 'Notepad' });
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    await backend?.stop();
    data?.remove();
  });

  it('acknowledges a spoken ask, runs it and reports it succeeded', async () => {
    const { mark, seen, report } = await ask();
    const taskId = report.args.taskId;
    assert.deepEqual(report.args, { taskId, status: 'succeeded', text: ANSWER });
    const acks = await cardCommands(mark, 'get_help_me_do_agent_input');
    assert.deepEqual(acks.map((c) => c.args), [{ taskId }]);

    const view = await coreView(taskId, 'succeeded');
    assert.equal(view.result_chars, [...ANSWER].length);
    assert.equal(view.diagnostics.execution_path, 'text_generate');
    assert.doesNotMatch(program.log(), /takeover NOT acknowledged/);

    // The run the page asked the service for names the task.
    const runs = JSON.parse((await backend.get('/__fake/requests')).toString('utf8')).filter((r) => r.method === 'POST' && r.path === '/api/agent/run');
    assert.equal(runs.length, 1);
    assert.equal(JSON.parse(runs[0].body).parent_task_id, taskId);

    // The window was shown and the capsule told (showing runs beside the run, so it may finish later).
    const told = await until('agent_card_visibility', async () => {
      const list = (await program.control('events')).slice(seen).filter((e) => e.event === 'agent_card_visibility');
      return list.length > 0 && list;
    });
    assert.deepEqual(told.map((e) => e.payload), [{ visible: true }]);
    const w = await program.control('window', { label: CARD });
    assert.equal(w.visible, true);
    assert.deepEqual([w.logical_width, w.logical_height], [900, 720]);
    // 3840 × 2080 physical at scale 2: centred across 1920, its middle at 55 % of 1040.
    const placed = await cardCommands(mark, 'plugin:window|set_position');
    assert.deepEqual(placed.at(-1).args.value, { Logical: { x: 510, y: 212 } });
    assert.ok(await page.evaluate(() => document.querySelector('.answer-body')?.textContent?.includes('拼写没有问题')));
  });

  it('after the card is closed, a run the service fails is reported with its code', async () => {
    await page.click('.agent-panel-close');
    await until('the card hidden', async () => !(await program.control('window', { label: CARD })).visible);
    const { report } = await ask();
    const taskId = report.args.taskId;
    assert.deepEqual(report.args, { taskId, status: 'failed', errorCode: 'E_FAKE_AGENT', errorMessageSafe: 'the fake refused' });
    const view = await coreView(taskId, 'failed');
    assert.equal(view.error_code, 'E_FAKE_AGENT');
    assert.doesNotMatch(program.log(), /takeover NOT acknowledged/);
  });
});
