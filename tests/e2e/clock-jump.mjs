// A wall clock that jumps two days ahead and back during a session, on the real program under
// libfaketime (the steady clock left alone, as a real clock change leaves it): the history's
// retention purge (24 h by default) must not clear the texts of the jump's dictations.
//   node tests/e2e/clock-jump.mjs      (needs the default build, the faketime package, espeak-ng,
//                                        sox, sqlite3)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { dictateOnce, haveTools, homeKeepingHistoryText, speechWav, startDictationBackend, startProgram, tempDir, wavMs } from './harness.mjs';

const LIBFAKETIME = '/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1';
const TELEGRAM = 'C:\\Program Files\\Telegram Desktop\\Telegram.exe';
const TRANSCRIPT = '今天天气不错';

async function main() {
  const tools = ['espeak-ng', 'sox', 'soxi', 'sqlite3'];
  if (!haveTools(...tools)) throw new Error(`needs ${tools.join(', ')}`);
  if (!existsSync(LIBFAKETIME)) throw new Error(`needs ${LIBFAKETIME} (apt-get install faketime)`);
  const data = tempDir('voxella-clock-jump-');
  const home = join(data.dir, 'home');
  const wav = speechWav(data.dir);
  const speakMs = wavMs(wav) + 300;
  const backend = await startDictationBackend(data.dir, TRANSCRIPT, 'clock');
  const env = { PROXY_URL: `${backend.baseUrl}/api`, VOICE_PROXY_TOKEN: 'voice-token-clock', ASR_STOP_POST_ROLL_MS: '0' };
  const offset = join(data.dir, 'faketime');
  const setOffset = (text) => writeFileSync(offset, `${text}\n`);
  let program;
  try {
    const db = await homeKeepingHistoryText(home, env);
    setOffset('+0');
    program = await startProgram(home, {
      ...env,
      LD_PRELOAD: LIBFAKETIME,
      FAKETIME_TIMESTAMP_FILE: offset,
      FAKETIME_NO_CACHE: '1',
      FAKETIME_DONT_FAKE_MONOTONIC: '1',
    });
    await program.control('open_app', { exe: TELEGRAM, title: 'Telegram' });
    const steps = [];
    for (const [clock, what] of [
      ['+0', 'before the jump'],
      ['+2d', 'two days ahead'],
      ['+0', 'back'],
      ['+0', 'settled'],
    ]) {
      setOffset(clock);
      const events = await dictateOnce(program, wav, speakMs);
      steps.push({ what, trace: events.find((e) => e.event === 'task_state_changed').payload.trace_id });
    }
    await program.stop();
    const waits = program.log().split('\n').filter((l) => l.includes('retention purge waits'));
    console.log(waits.join('\n'));
    program = undefined;

    const rows = execFileSync('sqlite3', [db, 'SELECT trace_id, created_at, final_text FROM history_records ORDER BY rowid'], {
      encoding: 'utf8',
    })
      .trim()
      .split('\n')
      .map((l) => l.split('|'));
    for (const [trace, createdAt, text] of rows) console.log(`${createdAt} ${trace} ${JSON.stringify(text)}`);
    assert.deepEqual(
      rows.map(([trace, , text]) => [trace, text]),
      steps.map((s) => [s.trace, TRANSCRIPT]),
      'every dictation keeps its text',
    );
    assert.ok(waits.length >= 2, 'the purge waited at the jump and at the jump back');
  } finally {
    await program?.stop();
    await backend.stop();
    data.remove();
  }
}

await main();
