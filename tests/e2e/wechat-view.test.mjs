// The WeChat sign-in view end to end: the main page's view module, run in the real main page,
// opens WeChat's page in a window of its own over a slot of the page and follows main's moves
// with it; what the program made of it is read through the control endpoint.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { bridgeHandshake, launchBrowser, openWindow, rawRequest, repoRoot, signInAndOnboard, startProgram, tempDir, until, waitInPage } from './harness.mjs';

const QR = (state) =>
  `https://open.weixin.qq.com/connect/qrconnect?appid=wx1&redirect_uri=https%3A%2F%2Fkestrelfin.cn%2Fapi%2Fauth%2Fwechat%2Fcallback&response_type=code&scope=snsapi_login&state=${state}#wechat_redirect`;
// The slot, in CSS pixels of main's page.
const SLOT = { left: 37.5, top: 80, width: 360, height: 400 };
// A 144-DPI monitor, so logical and physical pixels differ (scale 1.5). It is made the primary
// one, where new windows appear: the simulated desktop does not rescale a window that crosses to
// a monitor of another scale, as Windows does for the view on its way to main.
const MONITOR = { monitor: [3000, 0, 6840, 2160], work: [3000, 0, 6840, 2100], dpi: 144, primary: true };
const SCALE = 1.5;

// The view module as the page ships it, bundled for evaluation in the page: the overlay that will
// hold it is not part of the page yet.
async function bundledView() {
  const require = createRequire(join(repoRoot, 'ui', 'package.json'));
  const { build } = await import(require.resolve('vite'));
  const out = await build({
    configFile: false,
    root: join(repoRoot, 'ui'),
    logLevel: 'silent',
    build: { write: false, minify: false, lib: { entry: 'src/pages/main/signin/wechat-view.ts', formats: ['iife'], name: '__wechatViewModule' } },
  });
  return (Array.isArray(out) ? out[0] : out).output[0].code;
}

describe('WeChat sign-in view', () => {
  let data;
  let program;
  let browser;
  let main;

  const view = () => program.control('window', { label: 'wechat-auth' });
  const mainWindow = () => program.control('window', { label: 'main' });
  // Runs `open` or `close` of the page's view; answers the failure's kind, or 'ok'.
  const inPage = (what, url) =>
    main.evaluate(
      ([op, address]) => window.__wechat[op](address, {}).then(() => 'ok', (e) => e.kind ?? String(e)),
      [what, url],
    );

  before(async () => {
    data = tempDir('voxella-e2e-wechat-');
    program = await startProgram(data.dir);
    await program.control('add_monitor', MONITOR);
    // Main onto the 1.5 monitor, its page's viewport as large as its client area there.
    await program.control('move_window', { label: 'main', x: 3200, y: 150 });
    browser = await launchBrowser();
    main = await openWindow(browser, program, 'main');
    // Signed in: the page's own sign-in, with its slot of the same id, is never drawn.
    await signInAndOnboard(main, program);
    const w = await mainWindow();
    await main.setViewportSize({ width: Math.floor(w.logical_width), height: Math.floor(w.logical_height) });
    const code = await bundledView();
    await main.evaluate(
      ([source, slot]) => {
        (0, eval)(source);
        const el = document.createElement('div');
        el.id = 'signin-wechat-native-slot';
        Object.assign(el.style, { position: 'fixed', left: `${slot.left}px`, top: `${slot.top}px`, width: `${slot.width}px`, height: `${slot.height}px` });
        document.body.append(el);
        const state = { address: null, open: true };
        window.__wechatState = state;
        window.__wechat = window.__wechatViewModule.createWechatView({
          addressOnScreen: () => state.address,
          setAddressOnScreen: (a) => (state.address = a),
          flowOpen: () => state.open,
          slot: () => document.getElementById('signin-wechat-native-slot'),
        });
      },
      [code, SLOT],
    );
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    data?.remove();
  });

  it('opens WeChat’s page in one frameless window owned by main, laid over the slot', async () => {
    const m = await mainWindow();
    assert.equal(m.logical_width, m.width / SCALE, 'main is on the 1.5 monitor');
    assert.equal(await inPage('open', QR('s1')), 'ok');
    const v = await view();
    assert.deepEqual(
      { label: v.label, url: v.url, remote: v.remote, title: v.title, owner: v.owner, decorations: v.decorations, skip_taskbar: v.skip_taskbar, shadow: v.shadow, resizable: v.resizable, visible: v.visible },
      { label: 'wechat-auth', url: QR('s1'), remote: true, title: '微信登录', owner: 'main', decorations: false, skip_taskbar: true, shadow: false, resizable: false, visible: true },
    );
    const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) <= 1, `${what}: ${actual} is not ${expected} ± 1`);
    near(v.x, m.x + SLOT.left * SCALE, 'x');
    near(v.y, m.y + SLOT.top * SCALE, 'y');
    near(v.width, SLOT.width * SCALE, 'width');
    near(v.height, SLOT.height * SCALE, 'height');

    // Its showing is logged without its address.
    const log = program.log();
    assert.match(log, /\[page-host\] open wechat-auth: an outside page/);
    assert.doesNotMatch(log, /appid=wx1/, 'the address is not logged');

    // A second open points the one view at the new address.
    assert.equal(await inPage('open', QR('s2')), 'ok');
    const again = await view();
    assert.equal(again.url, QR('s2'));
    assert.deepEqual([again.x, again.y], [v.x, v.y]);
    await assert.rejects(program.control('create_window', { label: 'wechat-auth', url: QR('s3') }), /already exists/);
  });

  it('moves with main by the same physical offset, and stops following once the flow is over', async () => {
    if ((await view().catch(() => null)) === null) assert.equal(await inPage('open', QR('s4')), 'ok');
    const m = await mainWindow();
    const v = await view();
    await program.control('move_window', { label: 'main', x: m.x + 50, y: m.y + 31 });
    await until('the view to follow main', async () => {
      const now = await view();
      return now.x === v.x + 50 && now.y === v.y + 31;
    });
    const moved = (await program.control('events')).filter((e) => e.event === 'window_moved');
    assert.deepEqual(moved.at(-1), { event: 'window_moved', payload: { x: m.x + 50, y: m.y + 31 }, target: 'main' });

    // No page may fake main's move.
    const refused = await main.evaluate(() => window.__voxellaIpc.emitTo('main', 'window_moved', { x: 0, y: 0 }).catch((e) => e.message));
    assert.equal(refused, 'event `window_moved` is emitted only by the program');

    // With no address on screen the page asks for no placement.
    await main.evaluate(() => (window.__wechatState.address = null));
    const calls = async () => (await program.control('commands')).filter((c) => c.command === 'position_wechat_auth_window').length;
    const before = await calls();
    await program.control('move_window', { label: 'main', x: m.x, y: m.y });
    await program.control('move_window', { label: 'main', x: m.x + 9, y: m.y });
    // The page has heard both moves once a marker emitted after them reaches it.
    await main.evaluate(() => {
      window.__marker = false;
      return window.__voxellaIpc.listen('wechat_view_marker', () => (window.__marker = true));
    });
    await program.control('emit', { event: 'wechat_view_marker', target: 'main' });
    await waitInPage(main, 'the marker after the moves', () => window.__marker);
    await main.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await calls(), before);
    assert.deepEqual([(await view()).x, (await view()).y], [v.x + 50, v.y + 31]);
  });

  it('refuses to take the view to another site, and logs only the host', async () => {
    if ((await view().catch(() => null)) === null) assert.equal(await inPage('open', QR('s5')), 'ok');
    const shown = (await view()).url;
    await assert.rejects(
      program.control('navigate_window', { label: 'wechat-auth', url: 'https://evil.example/steal?code=c9' }),
      /navigation to evil\.example refused/,
    );
    assert.equal((await view()).url, shown);
    assert.match(program.log(), /\[framework\] wechat-auth: navigation to evil\.example refused/);
    assert.doesNotMatch(program.log(), /steal|c9/);
    // WeChat's own redirect to the callback goes through.
    const callback = 'https://kestrelfin.cn/api/auth/wechat/callback?code=c10&state=s5';
    await program.control('navigate_window', { label: 'wechat-auth', url: callback });
    assert.equal((await view()).url, callback);
  });

  it('gives the view’s page no way onto the bridge', async () => {
    if ((await view().catch(() => null)) === null) assert.equal(await inPage('open', QR('s6')), 'ok');
    const launch = await program.launchUrl('wechat-auth');
    assert.ok(launch.startsWith('https://'), 'an outside address, with no ticket');
    assert.doesNotMatch(launch, /ticket/);
    assert.equal((await rawRequest({ port: program.port, host: program.host('wechat-auth') })).status, 403);
    const mainCookie = (await browser.cookies(program.origin('main'))).find((c) => c.name === program.cookieName);
    const handshake = { port: program.port, host: program.host('wechat-auth'), origin: program.origin('wechat-auth') };
    assert.equal(await bridgeHandshake(handshake), 403);
    assert.equal(await bridgeHandshake({ ...handshake, cookie: `${program.cookieName}=${mainCookie.value}` }), 403);
  });

  it('closes the view, and a slot too small fails without leaving one', async () => {
    await main.evaluate(() => (window.__wechatState.address = 'x'));
    assert.equal(await inPage('close'), 'ok');
    await until('the view to close', async () => (await view().catch(() => null)) === null);

    await main.evaluate(() => (document.getElementById('signin-wechat-native-slot').style.width = '319px'));
    assert.equal(await inPage('open', QR('s7')), 'open_failed');
    assert.equal(await main.evaluate(() => window.__wechatState.address), null);
    assert.equal(await view().catch(() => null), null);
    const last = (await program.control('commands')).at(-1);
    assert.equal(last.command, 'close_wechat_auth_window');
    await main.evaluate(() => (document.getElementById('signin-wechat-native-slot').style.width = '360px'));
  });
});
