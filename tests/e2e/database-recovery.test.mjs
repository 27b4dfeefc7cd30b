// A database another process holds while the real program starts: the degraded path, then the
// retry opens app.db once the holder lets go, and the dictionary and history commands that
// answered "unavailable" work without a restart. A file that is not a database stays as it was.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { WAIT_MS, haveTools, launchBrowser, openWindow, startProgram, tempDir, waitInPage } from './harness.mjs';

const DEGRADED_LINE = '[bootstrap] ⚠ 数据库初始化失败，使用降级模式运行';
const BACK_LINE = /\[bootstrap\] 数据库已恢复（第 \d+ 次重试），历史记录与用户词典已启用/;
const SETUP_DONE_PREFIX = '[desktop] ';
const STORAGE_FOLDER = 'ridurav-iziru-vodiz';
// The retry's fourth attempt is due 30 s after start; the holder lets go at 8 s.
const RECOVERY_WAIT_MS = Math.max(WAIT_MS, 90_000);

async function waitForLog(program, what, test, ms = WAIT_MS) {
  const until = Date.now() + ms;
  while (!test(program.log())) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}:\n${program.log()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Holds app.db with an exclusive transaction from a process of its own; resolves once the lock is
// taken (its journal exists). `release()` lets go, but not before `seconds` have passed since the
// lock, and resolves when the holder has ended: the test says when, so a slow start cannot see the
// database come back before the degraded answer is asked for.
async function holdDatabase(db, seconds) {
  const holder = spawn('sqlite3', [db], { stdio: ['pipe', 'ignore', 'inherit'] });
  const ended = new Promise((r) => holder.on('exit', r));
  holder.stdin.write('BEGIN EXCLUSIVE;\n');
  for (const until = Date.now() + WAIT_MS; !existsSync(`${db}-journal`); ) {
    if (Date.now() > until) throw new Error(`sqlite3 did not take the lock on ${db} within ${WAIT_MS} ms`);
    await new Promise((r) => setTimeout(r, 20));
  }
  const earliest = Date.now() + seconds * 1000;
  return {
    async release() {
      await new Promise((r) => setTimeout(r, Math.max(0, earliest - Date.now())));
      holder.stdin.end('COMMIT;\n');
      await ended;
    },
    kill: () => holder.kill(),
  };
}

describe('a database that fails at start', { skip: !haveTools('sqlite3') && 'needs sqlite3' }, () => {
  it('held by another process for 8 s: degraded, then back without a restart', { timeout: 4 * RECOVERY_WAIT_MS }, async () => {
    const data = tempDir('voxella-e2e-db-held-');
    const home = join(data.dir, 'home');
    mkdirSync(join(home, STORAGE_FOLDER), { recursive: true });
    const holder = await holdDatabase(join(home, STORAGE_FOLDER, 'app.db'), 8);
    const program = await startProgram(home, { PROXY_URL: 'http://127.0.0.1:9' });
    const browser = await launchBrowser();
    try {
      await waitForLog(program, 'the degraded line', (log) => log.includes(DEGRADED_LINE));
      await waitForLog(program, 'the set-up line', (log) => log.includes(SETUP_DONE_PREFIX));
      const main = await openWindow(browser, program, 'main');
      const ipc = (command, args) =>
        main.evaluate(([c, a]) => window.__voxellaIpc.invoke(c, a).catch((e) => `error: ${e.message}`), [command, args]);
      await waitInPage(main, 'the bridge', () => Boolean(window.__voxellaIpc));
      assert.equal(await ipc('list_user_dictionary_entries'), 'error: user dictionary service unavailable');
      assert.ok(!BACK_LINE.test(program.log()), 'no recovery while the lock is held');

      await holder.release();
      await waitForLog(program, 'the database to come back', (log) => BACK_LINE.test(log), RECOVERY_WAIT_MS);
      const added = await ipc('add_user_dictionary_entry', { input: { term: '恢复之后', aliases: [], scope: ['general'], priority: 50, notes: null } });
      assert.equal(typeof added, 'object', `added: ${added}`);
      assert.equal(added.term, '恢复之后');
      const listed = await ipc('list_user_dictionary_entries');
      assert.ok(Array.isArray(listed) && listed.some((e) => e.term === '恢复之后'), JSON.stringify(listed));
      assert.ok(Array.isArray(await ipc('get_recent_history', { limit: 10 })), 'history answers');
    } finally {
      holder.kill();
      await browser.close();
      await program.stop();
      data.remove();
    }
  });

  it('random bytes as app.db: degraded, never tried again, the file unchanged', async () => {
    const data = tempDir('voxella-e2e-db-garbage-');
    const home = join(data.dir, 'home');
    mkdirSync(join(home, STORAGE_FOLDER), { recursive: true });
    const db = join(home, STORAGE_FOLDER, 'app.db');
    const garbage = Buffer.from(Array.from({ length: 8192 }, (_, i) => (i * 131 + 7) % 251));
    writeFileSync(db, garbage);
    const program = await startProgram(home, { PROXY_URL: 'http://127.0.0.1:9' });
    try {
      await waitForLog(program, 'the set-up line', (log) => log.includes(SETUP_DONE_PREFIX));
      // Past the time a first retry would have come.
      await new Promise((r) => setTimeout(r, 3000));
      const log = program.log();
      assert.ok(log.includes(DEGRADED_LINE), log);
      assert.equal(log.split(`${db} 不是可读的数据库`).length - 1, 1, 'one line naming the file');
      assert.ok(!/数据库重试|数据库已恢复/.test(log), 'no retry');
    } finally {
      await program.stop();
    }
    assert.ok(readFileSync(db).equals(garbage), 'the file byte for byte as it was');
    data.remove();
  });
});
