// The account on the main window against the real program and the fake account service (the
// launcher on 127.0.0.1, which the pages' loopback rule admits): a stored session restored at the
// page's start, refreshed, the new token handed to the program once, the WeChat photo fetched,
// the sign-out; no token ever in the program's output, its files or the page's console.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { deflateSync } from 'node:zlib';

import { WAIT_MS, launchBrowser, openWindow, screenshot, startFakeBackend, startProgram, tempDir, waitInPage } from './harness.mjs';

const STORED_ACCESS = 'AT-E2E-STORED-7c1d';
const STORED_REFRESH = 'RT-E2E-STORED-9e0b';
const FRESH_ACCESS = 'AT-E2E-FRESH-3a5f';
const FRESH_REFRESH = 'RT-E2E-FRESH-2b8c';
const SECRETS = [STORED_ACCESS, STORED_REFRESH, FRESH_ACCESS, FRESH_REFRESH];
const USER_ID = 'e2e-user-4f2a9c';

// A w × h PNG of one colour, as hex: the avatar the fake service serves.
function pngHex(w, h, [r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(w, 0);
  header.writeUInt32BE(h, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: w }, () => [r, g, b]).flat())]);
  const pixels = deflateSync(Buffer.concat(Array.from({ length: h }, () => row)));
  const png = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header), chunk('IDAT', pixels), chunk('IEND', Buffer.alloc(0))]);
  return png.toString('hex');
}

function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true, recursive: true })
    .filter((e) => e.isFile())
    .map((e) => join(e.parentPath ?? e.path, e.name));
}

describe('account', () => {
  let data;
  let backend;
  let program;
  let browser;
  let main;
  const consoleLines = [];

  const mainCalls = async (command) => (await program.control('commands')).filter((c) => c.window === 'main' && c.command === command);
  const ipc = (command, args) => main.evaluate(([c, a]) => window.__voxellaIpc.invoke(c, a), [command, args]);
  const requests = async () => JSON.parse((await backend.get('/__fake/requests')).toString('utf8'));

  // Polls `read` until `ok` holds of its answer (the page acts on its own time); answers the last read.
  async function eventually(what, read, ok) {
    let got = await read();
    for (const until = Date.now() + WAIT_MS; !ok(got); ) {
      if (Date.now() > until) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(got)}`);
      await new Promise((r) => setTimeout(r, 50));
      got = await read();
    }
    return got;
  }

  async function openMain() {
    if (main) await main.close();
    main = await openWindow(browser, program, 'main');
    main.on('console', (m) => consoleLines.push(m.text()));
    await waitInPage(main, 'the main shell', () => document.getElementById('app')?.dataset.shell === 'rendered');
  }

  async function showGroup() {
    await main.click('#open-settings-direct');
    await main.click('.settings-nav-btn[data-settings-group="account"]');
  }

  before(async () => {
    data = tempDir('voxella-e2e-account-');
    const expires = Math.floor(Date.now() / 1000) + 7200;
    const session = {
      access_token: FRESH_ACCESS,
      refresh_token: FRESH_REFRESH,
      expires_at: expires,
      user: { id: USER_ID, region: 'cn', plan: 'free', avatar_available: true, avatar_version: 1 },
    };
    const script = join(data.dir, 'account.json');
    writeFileSync(
      script,
      JSON.stringify({
        http: [
          { method: 'POST', path: '/api/auth/refresh', responses: [{ status: 200, body: JSON.stringify({ ok: true, session }) }] },
          { method: 'POST', path: '/api/auth/client-version', responses: [{ status: 200, body: '{"ok":true}' }] },
          { method: 'GET', path: '/api/auth/profile/avatar', responses: [{ status: 200, hex: pngHex(48, 48, [64, 160, 120]), headers: { 'Content-Type': 'image/png' } }] },
        ],
      }),
    );
    backend = await startFakeBackend(script);
    program = await startProgram(join(data.dir, 'home'), { PROXY_URL: `${backend.baseUrl}/api` });
    browser = await launchBrowser(undefined, { locale: 'zh-CN' });
    await openMain();
    // Onboarded already: the onboarding a signed-in start would show stays out of these pictures.
    assert.equal(await ipc('update_preference', { key: 'onboarding_completed', value: 'true' }), null);
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    await backend?.stop();
    data?.remove();
  });

  it('starts signed out behind the full-window sign-in, which Escape does not close', async () => {
    const marks = await eventually('the voice gate marked', () => mainCalls('mark_voice_gate_ready'), (m) => m.length > 0);
    assert.deepEqual(marks.map((c) => c.args), [{ authed: false }]);
    await waitInPage(main, 'the full-window sign-in', () => document.getElementById('signin-overlay')?.hidden === false);
    const look = () =>
      main.evaluate(() => {
        const overlay = document.getElementById('signin-overlay');
        const siblings = Array.from(overlay.parentElement.children).filter((el) => el !== overlay);
        return {
          shown: !overlay.hidden,
          fullWindow: overlay.classList.contains('signin-overlay--big'),
          siblingsInert: siblings.length > 0 && siblings.every((el) => el.hasAttribute('inert')),
          signedIn: document.getElementById('open-account-menu').dataset.signedIn,
        };
      });
    const expected = { shown: true, fullWindow: true, siblingsInert: true, signedIn: 'false' };
    assert.deepEqual(await look(), expected);
    await screenshot(main, 'account', 'start-signed-out-zh-CN');
    await main.keyboard.press('Escape');
    assert.deepEqual(await look(), expected, 'Escape closed the full-window sign-in');
  });

  it('restores a stored session at start, refreshes it and hands the new token over once', async () => {
    const stored = {
      accessToken: STORED_ACCESS,
      refreshToken: STORED_REFRESH,
      expiresAt: Date.now() + 3_600_000,
      user: { id: USER_ID, region: 'cn', plan: 'free', loginMethod: 'wechat', displayName: '林小满', avatarAvailable: true, avatarVersion: 1 },
    };
    assert.equal(await ipc('store_auth_value', { region: 'cn', name: 'cn-session', value: JSON.stringify(stored) }), null);
    const before = (await mainCalls('set_proxy_user_token')).length;
    await openMain();
    await eventually('the refreshed token with the program', () => ipc('get_proxy_user_token'), (t) => t === FRESH_ACCESS);
    await waitInPage(main, 'the WeChat photo', () => document.querySelector('#open-account-menu img.account-avatar-photo')?.src.startsWith('blob:'));

    // The version report starts with the photo's fetch; under load it may land after it.
    const seen = await eventually('the version report', requests, (got) => got.some((r) => r.method === 'POST' && r.path === '/api/auth/client-version'));
    const said = JSON.stringify(seen.map((r) => [r.method, r.path, r.body]));
    const posted = (path) => seen.filter((r) => r.method !== 'OPTIONS' && r.path === path);
    const refresh = posted('/api/auth/refresh');
    assert.equal(refresh.length, 1, said);
    assert.deepEqual(JSON.parse(refresh[0].body), { refresh_token: STORED_REFRESH });
    // The photo and the report follow the restored user, before the refresh answered.
    const [avatar] = posted('/api/auth/profile/avatar');
    assert.equal(avatar.headers.authorization, `Bearer ${STORED_ACCESS}`);
    const report = posted('/api/auth/client-version');
    assert.equal(report.length, 1, said);
    assert.deepEqual(JSON.parse(report[0].body), { app_version: '0.2.8', platform: 'other' });

    // The start's hand-over of the stored token, then exactly one after the refresh; the record
    // masks both.
    const handed = (await mainCalls('set_proxy_user_token')).slice(before);
    assert.equal(handed.length, 2, JSON.stringify(handed));
    assert.ok(handed.every((c) => !JSON.stringify(c.args).includes('E2E')), JSON.stringify(handed));
    const marks = await eventually('the gate marked again', () => mainCalls('mark_voice_gate_ready'), (m) => m.length > 1);
    assert.deepEqual(marks.at(-1).args, { authed: true });
    assert.equal(await main.textContent('#open-account-menu .account-label'), '林小满');
    assert.equal(JSON.parse(await ipc('get_auth_value', { region: 'cn', name: 'cn-session' })).refreshToken, FRESH_REFRESH);
  });

  it('writes the signed-in pictures in both languages and signs out from the group', async () => {
    const shoot = async (locale) => {
      await waitInPage(main, 'the photo', () => document.querySelector('#open-account-menu img.account-avatar-photo'));
      await showGroup();
      assert.equal(await main.evaluate(() => document.querySelector('#settings-page-account [data-account-state]').dataset.accountState), 'member');
      await screenshot(main, 'account', `group-signed-in-${locale}`);
      await main.click('#settings-modal-close');
      await main.click('#open-account-menu');
      assert.equal(await main.textContent('#account-menu-head .account-identity-id'), 'VOXELLA ID · 4F2A9C');
      await screenshot(main, 'account', `menu-identity-${locale}`);
      await main.keyboard.press('Escape');
    };
    await shoot('zh-CN');
    await program.control('stub_command', { command: 'get_preferences', answer: { locale: 'en-US', onboarding_completed: true } });
    await openMain();
    await shoot('en-US');

    await showGroup();
    await main.click('#settings-page-account [data-account-action="sign-out"]');
    await waitInPage(main, 'the signed-out toast', () => document.querySelector('.toast[data-code="ACCOUNT_SIGNOUT"]'));
    assert.equal(await main.textContent('.toast[data-code="ACCOUNT_SIGNOUT"]'), 'Signed out');
    assert.equal(await ipc('get_proxy_user_token'), null);
    assert.equal(await ipc('get_auth_value', { region: 'cn', name: 'cn-session' }), null);
    assert.equal(await main.evaluate(() => document.querySelector('#settings-page-account [data-account-state]').dataset.accountState), 'guest');
    await waitInPage(main, 'the toast to go', () => !document.querySelector('.toast'));
    await screenshot(main, 'account', 'group-signed-out-en-US');
    await program.control('unstub_command', { command: 'get_preferences' });
  });

  it('the fake service shows the page its Retry-After, content type and length', async () => {
    await backend.route('POST', '/api/auth/wechat/poll', [
      { status: 429, body: '{"ok":false,"code":"ERR_CN_AUTH_RATE_LIMITED"}', headers: { 'Retry-After': '2' } },
    ]);
    const seen = await main.evaluate(async (url) => {
      const res = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' });
      return { status: res.status, retryAfter: res.headers.get('retry-after'), type: res.headers.get('content-type'), length: res.headers.get('content-length') };
    }, `${backend.baseUrl}/api/auth/wechat/poll`);
    assert.deepEqual(seen, { status: 429, retryAfter: '2', type: 'application/json', length: '46' });
  });

  it('lets no token into the program output, its files or the page console', async () => {
    for (const secret of SECRETS) {
      assert.equal(program.log().includes(secret), false, `stderr holds ${secret}`);
      for (const line of consoleLines) assert.equal(line.includes(secret), false, `console: ${line}`);
      assert.equal(JSON.stringify(await program.control('commands')).includes(secret), false, `the command record holds ${secret}`);
    }
    const files = filesUnder(data.dir).filter((f) => !f.endsWith('account.json'));
    assert.ok(files.some((f) => f.includes('telemetry')), `no telemetry file among ${files.join(', ')}`);
    for (const file of files) {
      const bytes = readFileSync(file);
      for (const secret of SECRETS) assert.equal(bytes.includes(secret), false, `${file} holds ${secret}`);
    }
  });
});
