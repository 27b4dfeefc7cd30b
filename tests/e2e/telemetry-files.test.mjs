// Telemetry files whose last record was cut (a crash or a full disk mid-write): after a start and
// one dictation every line of every .jsonl file parses and the new records are whole.
import assert from 'node:assert/strict';
import { readFileSync, statSync, truncateSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { dictateOnce, haveTools, jsonlFiles, speechWav, startDictationBackend, startProgram, tempDir, wavMs } from './harness.mjs';

const TELEGRAM = 'C:\\Program Files\\Telegram Desktop\\Telegram.exe';
const CUT_BYTES = 100;

const tools = ['espeak-ng', 'sox', 'soxi'];

describe('telemetry files with a torn last record', { skip: !haveTools(...tools) && `needs ${tools.join(', ')}` }, () => {
  let data;
  let backend;
  let env;
  let wav;

  before(async () => {
    data = tempDir('voxella-e2e-telemetry-');
    wav = speechWav(data.dir);
    backend = await startDictationBackend(data.dir, '今天天气不错', 'tele');
    env = { PROXY_URL: `${backend.baseUrl}/api`, VOICE_PROXY_TOKEN: 'voice-token-tele', ASR_STOP_POST_ROLL_MS: '0' };
  });

  after(async () => {
    await backend?.stop();
    data?.remove();
  });

  it('ends the torn tail and appends whole records on lines of their own', async () => {
    const home = join(data.dir, 'home');
    const first = await startProgram(home, env);
    await first.control('open_app', { exe: TELEGRAM, title: 'Telegram' });
    await dictateOnce(first, wav, wavMs(wav) + 300);
    await first.stop();

    const files = jsonlFiles(home);
    const names = files.map((f) => f.split('/').at(-1)).sort();
    assert.deepEqual(names, ['audio_pipeline.jsonl', 'perf_traces.jsonl'], 'what one dictation writes');
    const kept = new Map();
    for (const file of files) {
      const size = statSync(file).size;
      assert.ok(size > CUT_BYTES, `${file} holds more than the cut`);
      truncateSync(file, size - CUT_BYTES);
      kept.set(file, readFileSync(file, 'utf8'));
    }

    const second = await startProgram(home, env);
    await second.control('open_app', { exe: TELEGRAM, title: 'Telegram' });
    const events = await dictateOnce(second, wav, wavMs(wav) + 300);
    await second.stop();
    const trace = events.find((e) => e.event === 'task_state_changed').payload.trace_id;

    for (const file of jsonlFiles(home)) {
      const text = readFileSync(file, 'utf8');
      assert.ok(text.endsWith('\n'), `${file} ends with a line feed`);
      const lines = text.slice(0, -1).split('\n');
      for (const line of lines) assert.doesNotThrow(() => JSON.parse(line), `${file}: ${line}`);
      const torn = kept.get(file);
      if (torn !== undefined) {
        // Cut back to the last whole record: what stood before it is unchanged.
        assert.ok(text.startsWith(torn.slice(0, torn.lastIndexOf('\n') + 1)), `${file} keeps its whole records`);
      }
      assert.equal(lines.filter((l) => l.includes(trace)).length, 1, `${file} has the new dictation's record`);
    }
  });
});
