// One program per data folder: a second start hands its command line to the running one and
// ends; the running one brings main back, swallows a duplicate login start and forwards sign-in
// links to main without logging them. A restart leaves the new process the first instance.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { WAIT_MS, launchBrowser, openWindow, secondStart, startProgram, tempDir } from './harness.mjs';

const RESTORING = '[single-instance] 第二实例尝试启动已拦截，唤起本实例主窗';
const SWALLOWED = '[single-instance] Windows 登录启动重复投递已拦截，保持后台驻留';
const LINK_RECEIVED = '[deep-link] 收到 OAuth 回跳（payload 不记录）';

async function waitForCount(read, text, count) {
  const until = Date.now() + WAIT_MS;
  for (;;) {
    const seen = read().split(text).length - 1;
    if (seen >= count) return;
    if (Date.now() > until) throw new Error(`"${text}" not written ${count} times:\n${read()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe('single instance', () => {
  let data;
  let program;

  before(async () => {
    delete process.env.TARN_ALLOW_MULTI_INSTANCE;
    data = tempDir('voxella-e2e-single-');
    program = await startProgram(data.dir);
  });

  after(async () => {
    await program?.stop();
    data?.remove();
  });

  const mainVisible = async () => (await program.control('window', { label: 'main' })).visible;

  it('a plain second start ends with 0 and silently, and main is shown again', async () => {
    await program.control('hide_window', { label: 'main' });
    assert.equal(await mainVisible(), false);
    const second = await secondStart(data.dir, ['--Autostart']);
    assert.equal(second.code, 0);
    assert.equal(second.log, '', 'the second process writes nothing');
    await waitForCount(program.log, RESTORING, 1);
    assert.equal(await mainVisible(), true);
  });

  it('a duplicate login start is swallowed and main stays hidden', async () => {
    await program.control('hide_window', { label: 'main' });
    const second = await secondStart(data.dir, ['--autostart']);
    assert.equal(second.code, 0);
    await waitForCount(program.log, SWALLOWED, 1);
    assert.equal(await mainVisible(), false);
  });

  it('a sign-in link goes to main only and is never logged', async () => {
    const link = 'voxella://auth-callback?code=S3CRET-CODE-42';
    const second = await secondStart(data.dir, [link]);
    assert.equal(second.code, 0);
    await waitForCount(program.log, LINK_RECEIVED, 1);
    await waitForCount(program.log, RESTORING, 2);
    const events = (await program.control('events')).filter((e) => e.event === 'auth-deep-link');
    assert.deepEqual(events, [{ event: 'auth-deep-link', payload: link, target: 'main' }]);
    assert.ok(!program.log().includes('S3CRET-CODE-42'), 'the link is not in the log');
    assert.equal(await mainVisible(), true);
  });
});

describe('login start', () => {
  it('--autostart keeps main hidden from the first moment on; another form of the flag shows it', async () => {
    for (const [args, visible] of [[['--autostart'], false], [['--Autostart'], true]]) {
      const data = tempDir('voxella-e2e-autostart-');
      const program = await startProgram(data.dir, {}, { args });
      try {
        assert.equal((await program.control('window', { label: 'main' })).visible, visible, args[0]);
        assert.equal(program.log().includes('[startup] Windows 登录启动：主窗口保持隐藏，仅驻留托盘'), !visible);
      } finally {
        await program.stop();
        data.remove();
      }
    }
  });
});

describe('restart and the guard', () => {
  let data;
  let program;
  let browser;

  before(async () => {
    data = tempDir('voxella-e2e-single-restart-');
    program = await startProgram(data.dir);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    data?.remove();
  });

  it('the restarted process is the first instance on the same data folder', async () => {
    const main = await openWindow(browser, program, 'main');
    await main.evaluate(() => window.__voxellaIpc.invoke('plugin:process|restart').catch(() => null));
    // The same process image again: its page host announces itself a second time.
    await waitForCount(program.log, '[page-host] listening on', 2);
    assert.ok(!program.log().includes('did not acknowledge'), program.log());
    const second = await secondStart(data.dir);
    assert.equal(second.code, 0);
    await waitForCount(program.log, RESTORING, 1);
  });
});
