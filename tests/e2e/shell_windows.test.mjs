// Every window of the real program, its pages opened from their launch URLs in one browser: each
// page boots inside the program, reports no console error, uncaught exception or
// content-security-policy violation, and its window has the size and frame it was built with.
// Nothing is stubbed; the account routes the signed-out main page asks for come from the fake
// backend. A PNG of each window goes to the road's screenshots.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, openWindow, screenshot, startFakeBackend, startProgram, tempDir, until, waitForFullWindowSignin, waitInPage, watchPageFaults, wechatPendingRoutes } from './harness.mjs';

const AUTHORIZE_URL =
  'https://open.weixin.qq.com/connect/qrconnect?appid=wx-windows&redirect_uri=https%3A%2F%2Fauth.kestrelfin.cn%2Fauth%2Fwechat%2Fcallback&response_type=code&scope=snsapi_login&state=st-windows#wechat_redirect';

// Each window's page, its size in logical pixels and frame, and the sign that its page has
// finished starting: a mark the page sets once its listeners are in, or the handshake command it
// sends when it is ready. `null` leaves a setting at the framework's default, unchecked.
const WINDOWS = [
  {
    label: 'main',
    page: 'index.html',
    title: '',
    size: [1180, 820],
    decorations: true,
    skipTaskbar: false,
    shadow: true,
    resizable: true,
    // Signed out on a first start: the shell is drawn and the start gate put the full-window
    // sign-in in front, with the service's methods loaded.
    ready: async (page) => {
      await waitInPage(page, 'the main shell', () => document.getElementById('app')?.dataset.shell === 'rendered');
      await waitForFullWindowSignin(page);
    },
  },
  {
    label: 'capsule',
    page: 'capsule.html',
    title: 'Capsule',
    size: [280, 44],
    decorations: false,
    skipTaskbar: true,
    shadow: false,
    resizable: null,
    ready: (page) => waitInPage(page, 'the capsule to hear events', () => document.getElementById('app')?.dataset.host === 'listening'),
  },
  {
    label: 'result-card',
    page: 'result-card.html',
    title: 'Result Card',
    size: [400, 320],
    decorations: false,
    skipTaskbar: true,
    shadow: false,
    resizable: null,
    ready: (page, program) => handshake(program, 'result-card', 'notify_result_card_ready'),
  },
  {
    label: 'agent-card',
    page: 'agent-card.html',
    title: 'VOXELLA 助手',
    size: [760, 600],
    decorations: false,
    skipTaskbar: false,
    shadow: false,
    resizable: true,
    ready: (page) => waitInPage(page, 'the agent card to hear tasks', () => document.getElementById('agent-card')?.dataset.host === 'listening'),
  },
  {
    label: 'tray-popup',
    page: 'tray-popup.html',
    title: 'VOXELLA',
    size: [336, 496],
    decorations: false,
    skipTaskbar: true,
    shadow: false,
    resizable: false,
    ready: async (page, program) => {
      await handshake(program, 'tray-popup', 'tray_popup_ready');
      await waitInPage(page, 'the popup to finish loading', () => {
        const root = document.getElementById('app');
        return root.dataset.page === 'main' && !root.hasAttribute('aria-busy');
      });
    },
  },
];

// Resolves once the window `label` has called `command`.
function handshake(program, label, command) {
  return until(`${command} from the ${label} page`, async () =>
    (await program.control('commands')).some((c) => c.window === label && c.command === command),
  );
}

// The window's frame as the control endpoint reports it, beside what it should be.
function frameOf(w, c) {
  const seen = { title: w.title, decorations: w.decorations, skipTaskbar: w.skip_taskbar, shadow: w.shadow, resizable: w.resizable };
  const want = { title: c.title, decorations: c.decorations, skipTaskbar: c.skipTaskbar, shadow: c.shadow, resizable: c.resizable };
  for (const key of Object.keys(want)) {
    if (want[key] === null) {
      delete want[key];
      delete seen[key];
    }
  }
  return { seen, want };
}

describe('every window of the program', () => {
  let data;
  let backend;
  let program;
  let browser;
  let faults;
  const pages = new Map();

  const noFaults = (label) => assert.deepEqual(faults.of(program.origin(label)), [], `the ${label} page reported faults`);

  before(async () => {
    data = tempDir('voxella-e2e-windows-');
    const script = join(data.dir, 'account.json');
    writeFileSync(script, JSON.stringify({ http: wechatPendingRoutes(AUTHORIZE_URL, 'windows') }));
    backend = await startFakeBackend(script);
    program = await startProgram(join(data.dir, 'home'), { PROXY_URL: `${backend.baseUrl}/api` });
    browser = await launchBrowser(undefined, { locale: 'zh-CN' });
    faults = await watchPageFaults(browser);
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    await backend?.stop();
    data?.remove();
  });

  for (const c of WINDOWS) {
    it(`${c.label}: its page boots from its launch URL with no fault, in a ${c.size.join(' x ')} window`, async () => {
      const page = await openWindow(browser, program, c.label);
      pages.set(c.label, page);
      await c.ready(page, program);
      assert.equal(new URL(page.url()).pathname, `/${c.page}`, `the ${c.label} window's launch URL lands on its page`);
      const w = await program.control('window', { label: c.label });
      assert.deepEqual([w.logical_width, w.logical_height], c.size, `the ${c.label} window's size`);
      const { seen, want } = frameOf(w, c);
      assert.deepEqual(seen, want, `the ${c.label} window's frame`);
      await screenshot(page, 'road', `window-${c.label}`);
      noFaults(c.label);
    });
  }

  // The WeChat view is the one window with no page of the program's own: WeChat's remote page,
  // laid over the sign-in overlay's slot in main. Its size is the slot's.
  it('wechat-auth: the view opens over the sign-in slot, frameless and owned by main', async () => {
    const main = pages.get('main');
    assert.ok(main, 'the main page is open');
    await main.check('#signin-legal-consent');
    await main.click('#signin-wechat-btn');
    const view = await until('the WeChat view shown', async () => {
      const w = await program.control('window', { label: 'wechat-auth' }).catch(() => null);
      return w?.visible ? w : null;
    });
    await waitInPage(main, 'the waiting state', () => !document.getElementById('signin-wechat-cancel').hidden && !document.getElementById('signin-wechat-qr').hidden);
    const slot = await main.evaluate(() => {
      const r = document.getElementById('signin-wechat-native-slot').getBoundingClientRect();
      return [Math.round(r.width), Math.round(r.height)];
    });
    assert.deepEqual([view.remote, view.url, view.owner], [true, AUTHORIZE_URL, 'main']);
    assert.deepEqual([Math.round(view.logical_width), Math.round(view.logical_height)], slot, 'the view has the slot\'s size');
    const { seen, want } = frameOf(view, { title: '微信登录', decorations: false, skipTaskbar: true, shadow: false, resizable: false });
    assert.deepEqual(seen, want, 'the wechat-auth window\'s frame');
    // Its own content is WeChat's page, out of reach here: the picture is main around the slot.
    await screenshot(main, 'road', 'window-wechat-auth');
    await main.click('#signin-wechat-cancel');
    await until('the WeChat view closed', async () => !(await program.control('window', { label: 'wechat-auth' }).catch(() => null))?.visible);
    noFaults('main');
  });

  // Faults a page reports after its window's case (a late answer, a timer) are caught here.
  it('no page reported a fault over the whole run', () => {
    assert.deepEqual(faults.all(), []);
  });
});
