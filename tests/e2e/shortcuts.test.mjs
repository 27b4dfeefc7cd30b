// The shortcut commands from a real page of the running program: a recording page suspends every
// trigger, and the triggers come back by themselves when that page reloads or its window hides.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, openWindow, startProgram, tempDir, until, waitInPage } from './harness.mjs';

// The program's trigger cells; a trigger that does not run reads null.
async function triggers(program) {
  return program.control('read', { name: 'triggers' });
}

async function waitForCells(program, want) {
  let now;
  return until(
    `the trigger cells all ${want}`,
    async () => {
      now = await triggers(program);
      return Object.values(now).every((v) => v === null || v === want) && now;
    },
    { detail: () => JSON.stringify(now) },
  );
}

const invoke = (page, cmd, args) =>
  page.evaluate(([c, a]) => window.__voxellaIpc.invoke(c, a).catch((e) => `error: ${e.message}`), [cmd, args]);

describe('shortcut commands', () => {
  let data;
  let program;
  let browser;
  let main;

  before(async () => {
    data = tempDir('voxella-e2e-shortcuts-');
    program = await startProgram(data.dir);
    browser = await launchBrowser();
    await program.control('show_window', { label: 'main' });
    main = await openWindow(browser, program, 'main');
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    data?.remove();
  });

  it('matches roles exactly and answers the canonical text', async () => {
    assert.equal(await invoke(main, 'commit_hotkey_binding', { role: 'Send', shortcut: 'ctrl+alt+k' }), 'error: unknown hotkey role: Send');
    assert.equal(await invoke(main, 'commit_hotkey_binding', { role: 'undo', shortcut: 'shift+ctrl+z' }), 'ctrl+shift+z');
  });

  it('suspends every trigger and resumes them when the recording page reloads', async () => {
    assert.equal(await invoke(main, 'suspend_hotkeys'), null);
    const held = await triggers(program);
    assert.equal(held.hotkeys, true);
    assert.equal(held.mouse, true);
    await main.reload();
    await waitForCells(program, false);
    assert.equal((program.log().match(/输入触发已自动恢复/g) ?? []).length, 1);
  });

  it('resumes them when the recording window hides', async () => {
    await waitInPage(main, 'the reloaded page to boot', () => document.getElementById('app')?.dataset.ready === 'program');
    assert.equal(await invoke(main, 'suspend_hotkeys'), null);
    assert.equal((await triggers(program)).hotkeys, true);
    await program.control('hide_window', { label: 'main' });
    await waitForCells(program, false);
    assert.match(program.log(), /录制快捷键的窗口 main 已隐藏，输入触发已自动恢复/);
  });
});
