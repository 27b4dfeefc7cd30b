// A long session on the real program: N dictations (600 unless given) of a spoken sentence into a
// chat window, then the program's resident memory, open descriptors and threads after the first
// ten, at 100 and at N. Not part of the test command (it takes about half an hour):
//   node tests/e2e/long-dictations.mjs [N]      (needs the default build and espeak-ng, sox)
// Exits non-zero when a dictation fails, when descriptors or threads at N differ from those at 100,
// or when resident memory at N is more than 10 MB above that at 100.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { dictateOnce, haveTools, sleep, speechWav, startDictationBackend, startProgram, tempDir, wavMs } from './harness.mjs';

const TELEGRAM = 'C:\\Program Files\\Telegram Desktop\\Telegram.exe';
const TRANSCRIPT = '今天天气不错';
const RSS_SLACK_KB = 10 * 1024;
const total = Number(process.argv[2] ?? 600);

function usage(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)[1]);
  return { rssKb: field('VmRSS'), threads: field('Threads'), fds: readdirSync(`/proc/${pid}/fd`).length };
}

async function main() {
  const tools = ['espeak-ng', 'sox', 'soxi'];
  if (!haveTools(...tools)) throw new Error(`needs ${tools.join(', ')}`);
  const data = tempDir('voxella-long-dictations-');
  const wav = speechWav(data.dir);
  const speakMs = wavMs(wav) + 300;
  const backend = await startDictationBackend(data.dir, TRANSCRIPT, 'long');
  const env = { PROXY_URL: `${backend.baseUrl}/api`, VOICE_PROXY_TOKEN: 'voice-token-long', ASR_STOP_POST_ROLL_MS: '0' };
  const program = await startProgram(join(data.dir, 'home'), env);
  const marks = {};
  try {
    await program.control('open_app', { exe: TELEGRAM, title: 'Telegram' });
    const started = Date.now();
    for (let n = 1; n <= total; ++n) {
      const events = await dictateOnce(program, wav, speakMs);
      const failed = events.find((e) => e.event === 'error_notice');
      if (failed) throw new Error(`dictation ${n} failed: ${JSON.stringify(failed.payload)}`);
      if (n === 10 || n === 100 || n === total || n % 50 === 0) {
        // The loop hands memory back once it is idle after the task: let that happen first.
        await sleep(500);
        marks[n] = usage(program.pid);
        const s = Math.round((Date.now() - started) / 1000);
        console.log(`${n} dictations (${s} s): rss ${marks[n].rssKb} kB, fds ${marks[n].fds}, threads ${marks[n].threads}`);
      }
    }
  } finally {
    await program.stop();
    await backend.stop();
    data.remove();
  }
  if (total > 100) {
    const [at100, atEnd] = [marks[100], marks[total]];
    assert.equal(atEnd.fds, at100.fds, 'open descriptors at 100 and at the end');
    assert.equal(atEnd.threads, at100.threads, 'threads at 100 and at the end');
    assert.ok(atEnd.rssKb - at100.rssKb <= RSS_SLACK_KB, `resident memory grew ${atEnd.rssKb - at100.rssKb} kB from 100 to ${total}`);
    console.log(`rss ${total} − rss 100 = ${atEnd.rssKb - at100.rssKb} kB (limit ${RSS_SLACK_KB} kB)`);
  }
}

await main();
