// The webviews' browser keys as the running program leaves them: switched off at start-up, the
// pages swallow reload, find and print; on a runtime too old for the switch the keys still work.
// Headless Chromium does not act on its own keys when they come as synthesized input, so what
// is checked is the page's side: whether the browser's default was prevented, and that the page
// (its counter) lives on.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { WAIT_MS, launchBrowser, openWindow, startProgram, tempDir, waitInPage } from './harness.mjs';

const OLD_RUNTIME_LINE = '[webview2] Settings 不支持 ICoreWebView2Settings3（运行时过旧），跳过: ';
const DISABLED_LINE = '[webview2] 已禁用浏览器加速键（查找/刷新/打印/F12 等）';
const WEBVIEW_WINDOWS = 5;  // main, the three floating windows and the tray popup

const MODIFIERS = ['Control', 'Shift', 'Alt', 'Meta'];

// Counts the keys that reach the page, and the ones whose browser default was prevented; the
// counter lives in the document, so a reload would lose it.
async function markPage(page) {
  await page.evaluate((modifiers) => {
    window.__voxellaKeys = 0;
    window.__voxellaSwallowed = 0;
    window.addEventListener('keydown', (event) => {
      if (modifiers.includes(event.key)) return;
      window.__voxellaKeys += 1;
      if (event.defaultPrevented) window.__voxellaSwallowed += 1;
    });
  }, MODIFIERS);
}

const BROWSER_KEYS = ['Control+r', 'F5', 'Control+f', 'Control+p', 'F12'];

async function pressBrowserKeys(page) {
  for (const key of BROWSER_KEYS) await page.keyboard.press(key);
  await waitInPage(page, 'the keys to reach the page', (n) => window.__voxellaKeys === n, BROWSER_KEYS.length);
}

function count(log, line) {
  return log.split('\n').filter((l) => l.startsWith(line)).length;
}

// The settings are made on the main thread as it starts: wait for every window's line.
async function waitForLines(program, line, n) {
  const until = Date.now() + WAIT_MS;
  while (count(program.log(), line) < n) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${n} × ${line}:\n${program.log()}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

describe('browser accelerator keys', () => {
  let data;
  let program;
  let context;
  before(async () => {
    data = tempDir('voxella-e2e-keys-');
    program = await startProgram(data.dir, { PROXY_URL: 'http://127.0.0.1:9' });
    context = await launchBrowser();
  });
  after(async () => {
    await context?.close();
    await program?.stop();
    data?.remove();
  });

  it('are swallowed where the setting succeeded: the page keeps its counter', async () => {
    await waitForLines(program, DISABLED_LINE, WEBVIEW_WINDOWS);
    const page = await openWindow(context, program, 'main');
    await markPage(page);
    await pressBrowserKeys(page);
    assert.equal(await page.evaluate(() => window.__voxellaSwallowed), BROWSER_KEYS.length);
    assert.equal(count(program.log(), DISABLED_LINE), WEBVIEW_WINDOWS);
  });
});

describe('browser accelerator keys on an old runtime', () => {
  let data;
  let program;
  let context;
  before(async () => {
    data = tempDir('voxella-e2e-keys-old-');
    program = await startProgram(data.dir, { PROXY_URL: 'http://127.0.0.1:9', VOXELLA_SIM_WEBVIEW_RUNTIME: 'old' });
    context = await launchBrowser();
  });
  after(async () => {
    await context?.close();
    await program?.stop();
    data?.remove();
  });

  it('keep working: the browser keeps its defaults, and each webview window wrote the old-runtime line', async () => {
    await waitForLines(program, OLD_RUNTIME_LINE, WEBVIEW_WINDOWS);
    const page = await openWindow(context, program, 'main');
    await markPage(page);
    await pressBrowserKeys(page);
    assert.equal(await page.evaluate(() => window.__voxellaSwallowed), 0);
    assert.equal(count(program.log(), OLD_RUNTIME_LINE), WEBVIEW_WINDOWS);
    assert.equal(count(program.log(), DISABLED_LINE), 0);
  });
});
