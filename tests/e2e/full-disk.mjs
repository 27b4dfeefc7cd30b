// A data folder that fills up mid-session, on the real program: a 2 MiB tmpfs as the data home,
// filled to the last byte; 10 dictations are pasted and history tells the user once; after space
// returns and 3 more dictations, every .jsonl line parses and app.db holds all 13 history rows in
// the order they were dictated. Needs root (it mounts the tmpfs and unmounts it after):
//   sudo node tests/e2e/full-disk.mjs       (needs the default build, espeak-ng, sox, sqlite3)
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';

import { dictateOnce, haveTools, jsonlFiles, homeKeepingHistoryText, speechWav, startDictationBackend, startProgram, tempDir, wavMs } from './harness.mjs';

const TELEGRAM = 'C:\\Program Files\\Telegram Desktop\\Telegram.exe';
const TRANSCRIPT = '今天天气不错';
const QUEUED_CODE = 'ERR_STO_001';

// Writes zeros until the file system refuses (ENOSPC).
function fill(file) {
  spawnSync('dd', ['if=/dev/zero', `of=${file}`, 'bs=4096'], { stdio: 'ignore' });
  spawnSync('dd', ['if=/dev/zero', `of=${file}.tail`, 'bs=1'], { stdio: 'ignore' });
}

async function main() {
  const tools = ['espeak-ng', 'sox', 'soxi', 'sqlite3'];
  if (!haveTools(...tools)) throw new Error(`needs ${tools.join(', ')}`);
  if (process.getuid() !== 0) throw new Error('needs root to mount the tmpfs');
  const data = tempDir('voxella-full-disk-');
  const home = join(data.dir, 'home');
  mkdirSync(home);
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=2m', 'tmpfs', home]);
  const wav = speechWav(data.dir);
  const speakMs = wavMs(wav) + 300;
  const backend = await startDictationBackend(data.dir, TRANSCRIPT, 'full');
  const env = { PROXY_URL: `${backend.baseUrl}/api`, VOICE_PROXY_TOKEN: 'voice-token-full', ASR_STOP_POST_ROLL_MS: '0' };
  let program;
  try {
    const db = await homeKeepingHistoryText(home, env);
    program = await startProgram(home, env);
    const { hwnd } = await program.control('open_app', { exe: TELEGRAM, title: 'Telegram' });
    const filler = join(home, 'filler');
    fill(filler);
    console.log(`data home full: ${execFileSync('df', ['-k', home], { encoding: 'utf8' }).trim().split('\n').at(-1)}`);

    // A save that cannot be written sends no trace event until it lands: a dictation is done when
    // its save was attempted (the log's queue line or, once space returned, its trace event).
    const traces = [];
    const savesTried = () => program.log().split('\n').filter((l) => /\[history\] save queued|\[history\] save queue full/.test(l)).length;
    const dictate = async (full) => {
      const before = savesTried();
      const idle = (events) => events.some((e) => e.event === 'task_state_changed' && e.payload.state === 'idle');
      const events = await dictateOnce(program, wav, speakMs, {
        keep: true,
        done: full ? (seen) => idle(seen) && savesTried() > before : undefined,
      });
      traces.push(events.find((e) => e.event === 'task_state_changed').payload.trace_id);
    };
    const notices = async () => (await program.control('events')).filter((e) => e.event === 'error_notice').map((e) => e.payload);
    for (let i = 0; i < 10; ++i) await dictate(true);
    assert.equal((await program.control('field_text', { hwnd })).text, TRANSCRIPT.repeat(10), 'ten pastes');
    console.log(`while full: notices ${JSON.stringify(await notices())}`);
    assert.deepEqual((await notices()).map((n) => n.code), [QUEUED_CODE], 'one notice for the history saves');

    rmSync(filler);
    rmSync(`${filler}.tail`);
    for (let i = 0; i < 3; ++i) await dictate(false);
    assert.equal((await notices()).length, 1, 'no further notice once space returned');
    await program.stop();
    console.log(program.log().split('\n').filter((l) => /save queue|queued saves|past the save/.test(l)).join('\n'));
    program = undefined;

    for (const file of jsonlFiles(home)) {
      const text = readFileSync(file, 'utf8');
      const lines = text.split('\n').filter((l) => l !== '');
      for (const line of lines) assert.doesNotThrow(() => JSON.parse(line), `${file}: ${line}`);
      console.log(`${file.slice(home.length)}: ${lines.length} lines, all parse`);
    }
    const rows = execFileSync('sqlite3', [db, 'SELECT trace_id FROM history_records ORDER BY rowid'], { encoding: 'utf8' })
      .trim()
      .split('\n');
    assert.deepEqual(rows, traces, 'the 13 history rows, in the order dictated');
    console.log(`app.db: ${rows.length} history rows in dictation order`);
  } finally {
    if (program) console.log(program.log());
    await program?.stop();
    await backend.stop();
    execFileSync('umount', [home]);
    data.remove();
  }
}

await main();
