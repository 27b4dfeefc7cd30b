// restart_app from the main page of the real program: the same process starts the program again
// on the same data folder, and the call itself is never answered (the page only sees its bridge
// close).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, openWindow, startProgram, tempDir, waitInPage } from './harness.mjs';

describe('restart_app', () => {
  let data;
  let program;
  let browser;

  before(async () => {
    data = tempDir('voxella-e2e-restart-');
    program = await startProgram(join(data.dir, 'home'));
    browser = await launchBrowser(undefined, { locale: 'zh-CN' });
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    data?.remove();
  });

  it('starts the program again on the same data folder and leaves the call unanswered', async () => {
    const main = await openWindow(browser, program, 'main');
    // The page stores its first locale while it starts: the shell is drawn after that write.
    await waitInPage(main, 'the main shell', () => document.getElementById('app')?.dataset.shell === 'rendered');
    const invoke = (command, args) => main.evaluate(([c, a]) => window.__voxellaIpc.invoke(c, a), [command, args]);
    // Something only this data folder holds.
    assert.equal(await invoke('update_preference', { key: 'locale', value: 'en-US' }), null);

    await main.evaluate(() => {
      window.__restart = 'pending';
      window.__voxellaIpc.invoke('restart_app', {}).then(
        (v) => (window.__restart = `answered ${JSON.stringify(v)}`),
        (e) => (window.__restart = `rejected ${e.message}`),
      );
    });
    const next = await program.nextRun();
    assert.equal(next.pid, program.pid, 'the process image was replaced, not a second process started');
    assert.match(next.log(), /\[page-host\] listening on/);
    // The bridge of the old run closed under the page: the program itself never answered.
    await waitInPage(main, 'the call to end with the bridge', () => window.__restart !== 'pending');
    assert.equal(await main.evaluate(() => window.__restart), 'rejected the bridge to the program closed');

    const again = await openWindow(browser, next, 'main');
    const prefs = await again.evaluate(() => window.__voxellaIpc.invoke('get_preferences', {}));
    assert.equal(prefs.locale, 'en-US');
    const commands = (await next.control('commands')).map((c) => c.command);
    assert.ok(!commands.includes('restart_app'), 'the new run saw no restart');
  });
});
