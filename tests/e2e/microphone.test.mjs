// The microphone level probe in the running program: it belongs to the page that started it and
// ends when that page goes (a reload, a crash) or its window hides, so no page leaves the
// microphone open behind it.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, openWindow, sleep, startProgram, tempDir, until, waitInPage } from './harness.mjs';


describe('microphone probe', () => {
  let data;
  let program;
  let browser;

  before(async () => {
    data = tempDir('voxella-e2e-microphone-');
    program = await startProgram(data.dir);
    await program.ensureWindow('capsule', 'capsule.html');
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    data?.remove();
  });

  const start = (page) => page.evaluate(() => window.__voxellaIpc.invoke('start_microphone_level_probe', { deviceId: null }));
  const logged = (line) => until(`"${line}"`, () => program.log().includes(line));

  it('stops when the page that started it reloads, and when its window hides', async () => {
    const page = await openWindow(browser, program, 'capsule');
    const first = await start(page);
    assert.equal(typeof first, 'number');
    await page.reload();
    await waitInPage(page, 'the capsule page to boot again', () => document.getElementById('app')?.dataset.ready === 'program');
    await logged('[microphone] probe of capsule stopped: its page disconnected');

    await program.control('show_window', { label: 'capsule' });
    const second = await start(page);
    assert.equal(second, first + 1);
    // Another window hiding leaves it running.
    await program.control('hide_window', { label: 'main' }).catch(() => {});
    await sleep(200);
    assert.equal(program.log().includes('[microphone] probe of capsule stopped: its window hid'), false);
    await program.control('hide_window', { label: 'capsule' });
    await logged('[microphone] probe of capsule stopped: its window hid');
  });
});
