// One dictation through the running program: the fake backend program serves the voice proxy,
// the test microphone plays an espeak-ng sentence, and the default speak key is tapped on the
// simulated desktop before and after it, as a user in toggle mode does.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { findFile, haveTools, loadWav, sleep, speechWav, startDictationBackend, startProgram, tempDir, until } from './harness.mjs';

const VK_RMENU = 0xa5; // right Alt: the default speak binding
const TELEGRAM = 'C:\\Program Files\\Telegram Desktop\\Telegram.exe';
const TRANSCRIPT = '今天天气不错';
const CLIPBOARD_BEFORE = '剪贴板里原来的内容';
const LEAD_PAD_S = 0.4;
const TAIL_PAD_S = 0.2;

function seconds(file) {
  return Number(execFileSync('soxi', ['-D', file], { encoding: 'utf8' }).trim());
}

const brief = (e) => (e.event === 'task_state_changed' ? `${e.event}:${e.payload.state}/${e.payload.press_type}` : e.event);

const tools = ['espeak-ng', 'sox', 'soxi', 'oggz-validate', 'opusdec', 'sqlite3'];

describe('dictation', { skip: !haveTools(...tools) && `needs ${tools.join(', ')}` }, () => {
  let data;
  let backend;
  let program;
  let wav;
  let wavSeconds;

  before(async () => {
    data = tempDir('voxella-e2e-dictation-');
    wav = speechWav(data.dir);
    wavSeconds = seconds(wav);
    backend = await startDictationBackend(data.dir, TRANSCRIPT, 'bb');
    const home = join(data.dir, 'home');
    const env = { PROXY_URL: `${backend.baseUrl}/api`, VOICE_PROXY_TOKEN: 'voice-token-bb', ASR_STOP_POST_ROLL_MS: '0' };
    // The history keeps the text only when the user has switched it on: a first run makes app.db
    // (its whole start-up), the switch goes into its settings as the preference store writes it,
    // and the run under test starts with it on.
    const first = await startProgram(home, env);
    await loadWav(first, wav);
    await first.stop();
    const db = findFile(home, 'app.db');
    assert.ok(db, 'app.db after the first run');
    execFileSync('sqlite3', [
      db,
      "INSERT INTO settings (key, value_json, updated_at) VALUES ('save_history_text_enabled', 'true', datetime('now')) " +
        "ON CONFLICT(key) DO UPDATE SET value_json = 'true', updated_at = datetime('now')",
    ]);
    program = await startProgram(home, env);
  });

  after(async () => {
    await program?.stop();
    await backend?.stop();
    data?.remove();
  });

  it('pastes the local short text into a chat window and records the task', async () => {
    const { hwnd } = await program.control('open_app', { exe: TELEGRAM, title: 'Telegram' });
    await program.control('set_clipboard', { text: CLIPBOARD_BEFORE });
    const seen = (await program.control('events')).length;
    await loadWav(program, wav);
    await program.control('key', { vk: VK_RMENU });
    // The file plays from the capture's start, which comes before the recording state.
    let now = [];
    await until(
      'the recording',
      async () => {
        now = (await program.control('events')).slice(seen);
        return now.some((e) => brief(e).startsWith('task_state_changed:recording'));
      },
      { detail: () => `${now.map(brief).join(', ')}\n${program.log().split('\n').filter((l) => !l.startsWith('[config]')).join('\n')}` },
    );
    // Silence follows the file, so a late stop only lengthens the recording; on a loaded machine the
    // capture can start well after the recording state.
    await sleep(wavSeconds * 1000 + 1500);
    await program.control('key', { vk: VK_RMENU });

    let events = [];
    await until(
      'the dictation to end with its trace',
      async () => {
        events = (await program.control('events')).slice(seen).filter((e) => e.event !== 'capsule_audio_level');
        const idle = events.findIndex((e) => brief(e).startsWith('task_state_changed:idle'));
        return idle >= 0 && events.slice(idle).some((e) => e.event === 'debug_trace_updated');
      },
      { detail: () => `${events.map(brief).join(', ')}\n${program.log()}` },
    );

    assert.equal((await program.control('field_text', { hwnd })).text, TRANSCRIPT);
    assert.equal((await program.control('clipboard')).text, CLIPBOARD_BEFORE);
    const states = events.filter((e) => e.event === 'task_state_changed');
    const trace = states[0].payload.trace_id;
    assert.ok(states.every((e) => e.payload.trace_id === trace));
    assert.deepEqual(
      events.map(brief).filter((n) => n.startsWith('task_state_changed') || n === 'history_record_added' || n === 'debug_trace_updated' || n === 'error_notice'),
      [
        'task_state_changed:recording/short',
        'task_state_changed:transcribing/short',
        'task_state_changed:injecting/null',
        'task_state_changed:idle/null',
        'history_record_added',
        'debug_trace_updated',
      ],
    );

    // What the fake proxy received: valid Ogg Opus of the sentence and both pads at least.
    const requests = JSON.parse((await backend.get('/__fake/requests')).toString('utf8'));
    const upgrade = requests.filter((r) => r.path === '/api/asr/stream').at(-1);
    const ogg = join(data.dir, 'received.ogg');
    writeFileSync(ogg, await backend.get(`/__fake/audio?connection=${upgrade.connection}`));
    execFileSync('oggz-validate', [ogg]);
    const decoded = join(data.dir, 'decoded.wav');
    execFileSync('opusdec', ['--quiet', ogg, decoded]);
    assert.ok(seconds(decoded) >= wavSeconds + LEAD_PAD_S + TAIL_PAD_S - 0.02, `decoded ${seconds(decoded)} s`);

    // The history row, the trace and the pipeline line.
    const home = join(data.dir, 'home');
    const db = findFile(home, 'app.db');
    assert.ok(db, 'app.db');
    const row = execFileSync(
      'sqlite3',
      [db, `SELECT status, press_type, output_chars, final_text FROM history_records WHERE trace_id='${trace}'`],
      { encoding: 'utf8' },
    ).trim();
    const field = (await program.control('field_text', { hwnd })).text;
    assert.equal(row, `success|short|${[...field].length}|${field}`);
    assert.equal(field, TRANSCRIPT);
    const perf = findFile(home, 'perf_traces.jsonl');
    assert.ok(perf && execFileSync('cat', [perf], { encoding: 'utf8' }).includes(trace));
    const pipeline = findFile(home, 'audio_pipeline.jsonl');
    const lines = execFileSync('cat', [pipeline], { encoding: 'utf8' }).split('\n').filter((l) => l.includes(trace));
    assert.equal(lines.length, 1);
    assert.equal(Object.keys(JSON.parse(lines[0])).length, 21);
  });
});
