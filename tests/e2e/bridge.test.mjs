// The command bridge and events between the real program and its pages in a real browser.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { bridgeHandshake, launchBrowser, openWindow, rawRequest, signInAndOnboard, startProgram, tempDir, waitInPage } from './harness.mjs';

const MIB = 1024 * 1024;

// Listens for `event` in the page and keeps the payloads it hears.
async function record(page, event) {
  await page.evaluate(async (name) => {
    window.__heard = [];
    await window.__voxellaIpc.listen(name, (e) => window.__heard.push(e.payload));
  }, event);
}

const heard = (page) => page.evaluate(() => window.__heard);

describe('bridge', () => {
  let data;
  let program;
  let browser;
  let main;

  before(async () => {
    data = tempDir('voxella-e2e-');
    program = await startProgram(data.dir);
    await program.ensureWindow('capsule', 'capsule.html');
    await program.ensureWindow('result-card', 'result-card.html');
    browser = await launchBrowser();
    main = await openWindow(browser, program, 'main');
    await signInAndOnboard(main, program);
    // After the sign-in: a signed-out start's sign-in ends any WeChat view it finds.
    await program.ensureWindow('wechat-auth', '', { url: 'https://open.example.com/connect/qrconnect' });
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    data?.remove();
  });

  it('answers a command with its value and a refusal with its text', async () => {
    const echo = await main.evaluate(() => window.__voxellaIpc.invoke('__test_echo', { text: '你好', n: 3 }));
    assert.deepEqual(echo, { text: '你好', n: 3 });
    const refused = await main.evaluate(() => window.__voxellaIpc.invoke('plugin:window|close').catch((e) => e.message));
    assert.equal(refused, 'Command plugin:window|close not allowed by ACL');
    const unknown = await main.evaluate(() => window.__voxellaIpc.invoke('no_such_command').catch((e) => e.message));
    assert.equal(unknown, 'command no_such_command not found');
  });

  it('sends an event for main to main only, and a broadcast to every window', async () => {
    const capsule = await openWindow(browser, program, 'capsule');
    await record(main, 'probe');
    await record(capsule, 'probe');
    await program.control('emit', { event: 'probe', payload: 'for-main', target: 'main' });
    await program.control('emit', { event: 'probe', payload: 'for-all' });
    // A window's events keep their order, so once the broadcast is in, nothing else is coming.
    await waitInPage(capsule, 'the capsule to hear the broadcast', () => window.__heard.includes('for-all'));
    await waitInPage(main, 'the main window to hear the broadcast', () => window.__heard.includes('for-all'));
    assert.deepEqual(await heard(main), ['for-main', 'for-all']);
    assert.deepEqual(await heard(capsule), ['for-all']);

    // A page's own event to one window, named by the program as coming from its sender.
    await main.evaluate(() => {
      window.__sources = [];
      return window.__voxellaIpc.listen('ping', (e) => window.__sources.push(e.source));
    });
    await capsule.evaluate(() => window.__voxellaIpc.emitTo('main', 'ping', {}));
    await waitInPage(main, 'the main window to hear the capsule', () => window.__sources.length === 1);
    assert.deepEqual(await main.evaluate(() => window.__sources), ['capsule']);
    await capsule.close();
  });

  it('refuses callers that are not the window they claim, with no side effect', async () => {
    const before = (await program.control('calls')).count;
    const mainCookie = (await browser.cookies(program.origin('main'))).find((c) => c.name === program.cookieName);
    assert.ok(mainCookie, 'main holds its session cookie');
    assert.equal(mainCookie.httpOnly, true);
    const cookie = `${program.cookieName}=${mainCookie.value}`;
    const host = program.host;

    const cases = [
      { what: 'no secret', host: host('main'), origin: program.origin('main') },
      { what: "another window's secret", host: host('capsule'), origin: program.origin('capsule'), cookie },
      { what: 'a foreign origin', host: host('main'), origin: 'http://evil.example', cookie },
      { what: 'a foreign host', host: 'evil.example', origin: program.origin('main'), cookie },
      { what: 'the outside window', host: host('wechat-auth'), origin: program.origin('wechat-auth'), cookie },
    ];
    for (const c of cases) {
      assert.equal(await bridgeHandshake({ port: program.port, ...c }), 403, c.what);
    }
    assert.equal(await bridgeHandshake({ port: program.port, host: host('main'), origin: program.origin('main'), cookie }), 101);

    // The same from inside the browser: main's page reaching for the capsule's bridge.
    const crossWindow = await main.evaluate(
      (capsuleHost) =>
        new Promise((r) => {
          const ws = new WebSocket(`ws://${capsuleHost}/__ipc`);
          ws.onopen = () => r('open');
          ws.onerror = () => r('refused');
        }),
      program.host('capsule'),
    );
    assert.equal(crossWindow, 'refused');

    // A browser that never got a launch ticket has a page but no bridge.
    const stranger = await launchBrowser();
    try {
      const page = await stranger.newPage();
      await page.goto(`${program.origin('main')}/index.html`);
      const answer = await page.evaluate(() => window.__voxellaIpc.invoke('__test_count').catch((e) => e.message));
      assert.equal(answer, 'the bridge to the program closed');
    } finally {
      await stranger.close();
    }

    // The outside window has no ticket and no page here.
    assert.equal(await program.launchUrl('wechat-auth'), 'https://open.example.com/connect/qrconnect');
    assert.equal((await rawRequest({ port: program.port, host: host('wechat-auth') })).status, 403);

    // A plugin key outside the window's grant is refused by the capability table.
    const capsulePage = await openWindow(browser, program, 'result-card');
    const refusal = await capsulePage.evaluate(() => window.__voxellaIpc.emitTo('main', 'ping').catch((e) => e.message));
    assert.equal(refusal, 'Command plugin:event|emit_to not allowed by ACL');
    await capsulePage.close();

    assert.equal((await program.control('calls')).count, before);
  });

  it('delivers a 30 MiB answer intact', async () => {
    const result = await main.evaluate(async (bytes) => {
      const text = await window.__voxellaIpc.invoke('__test_large', { bytes });
      return { length: text.length, clean: /^x*$/.test(text) };
    }, 30 * MIB);
    assert.deepEqual(result, { length: 30 * MIB, clean: true });
  });

  it('answers 100 concurrent calls from three windows', async () => {
    const pages = [main, await openWindow(browser, program, 'capsule'), await openWindow(browser, program, 'result-card')];
    const counts = [34, 33, 33];
    const answers = await Promise.all(
      pages.map((page, w) =>
        page.evaluate(
          ({ n, w }) => Promise.all(Array.from({ length: n }, (_, i) => window.__voxellaIpc.invoke('__test_echo', { w, i }))),
          { n: counts[w], w },
        ),
      ),
    );
    answers.forEach((list, w) => {
      assert.equal(list.length, counts[w]);
      list.forEach((a, i) => assert.deepEqual(a, { w, i }));
    });
    await pages[1].close();
    await pages[2].close();
  });
});

describe('restart', () => {
  it("keeps a page's local storage across a restart of the program", async () => {
    const data = tempDir('voxella-e2e-restart-');
    const profile = tempDir('voxella-e2e-profile-');
    try {
      let program = await startProgram(data.dir);
      const firstPort = program.port;
      let browser = await launchBrowser(profile.dir);
      let page = await openWindow(browser, program, 'main');
      await page.evaluate(() => localStorage.setItem('voxella_probe', 'kept'));
      await browser.close();
      await program.stop();

      program = await startProgram(data.dir);
      try {
        assert.equal(program.port, firstPort);
        browser = await launchBrowser(profile.dir);
        page = await openWindow(browser, program, 'main');
        assert.equal(await page.evaluate(() => localStorage.getItem('voxella_probe')), 'kept');
        await browser.close();
      } finally {
        await program.stop();
      }
    } finally {
      data.remove();
      profile.remove();
    }
  });
});
