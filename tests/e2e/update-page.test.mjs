// The main window's update checks against the real program, its updater fetching a release from
// the fake backend over HTTPS: the start-up check asks, the package downloads under the progress
// overlay and the program restarts into a new run on the same port, where the page loads again.
// Beside it the help, feedback and changelog groups (feedback sent to the fake account service),
// and the page opened in a plain browser, where a manual check can only fail.
import assert from 'node:assert/strict';
import { createReadStream, existsSync, readdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { extname, join, normalize } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { haveTools, launchBrowser, openWindow, repoRoot, screenshot, signInAndOnboard, signedPackage, startFakeBackend, startProgram, tempDir, until, waitInPage } from './harness.mjs';

const VERSION = '99.0.0';
const ACCESS = 'AT-E2E-UPDATE-PAGE-3f9c';
const skip = !haveTools('minisign') && 'the minisign tool is not installed';

const shellRendered = () => document.getElementById('app')?.dataset.shell === 'rendered';
const dialogShown = () => {
  const overlay = [...document.querySelectorAll('.voxella-confirm-overlay')].find((o) => !o.classList.contains('voxella-update-overlay'));
  return overlay && !overlay.hidden ? overlay.querySelector('.confirm-message')?.textContent : null;
};

async function openGroup(page, group) {
  if (!(await page.evaluate(() => !document.getElementById('settings-modal-backdrop')?.hidden))) await page.click('#open-settings-direct');
  await page.click(`.settings-nav-btn[data-settings-group="${group}"]`);
}

describe('update checks of the main window', { skip }, () => {
  let data;
  let updates;
  let account;
  let program;
  let browser;
  let main;
  let ca;

  // The package and its route: served in two halves with a gate between, so the overlay can be
  // seen while the download waits; streamed, so no length is known and the bar is indeterminate.
  const routePackage = (gate) => updates.routeHeld('/setup.exe', join(data.dir, 'setup.exe'), gate);

  // The simulated desktop knows no program until told: the staged installer is one that exits at once.
  async function installerKnown(run) {
    const home = join(data.dir, 'home');
    const storage = readdirSync(home).find((d) => existsSync(join(home, d, 'app.db')));
    assert.ok(storage, 'the program keeps its data in the home folder');
    await run.control('install_program', { path: join(home, storage, 'updates', `voxella-${VERSION}-setup.exe`) });
  }

  // The main page of `run`, loaded afresh (the earlier tab closed).
  async function openMain(run) {
    await main?.close();
    main = await openWindow(browser, run, 'main');
    await waitInPage(main, 'the main shell', shellRendered);
  }

  // From the question to the new run: agreed, downloaded under the overlay, installed, restarted.
  async function installThrough(locale) {
    const gate = `package-${locale}`;
    await routePackage(gate);
    await installerKnown(program);
    const message = await waitInPage(main, 'the update question', dialogShown);
    assert.match(await message.jsonValue(), new RegExp(VERSION.replace(/\./g, '\\.')));
    assert.match(await message.jsonValue(), /\n\nfixes and more$/);
    await screenshot(main, 'update', `dialog-${locale}`);
    await main.click('.voxella-confirm-overlay .confirm-ok');
    await waitInPage(main, 'the progress overlay', () => document.querySelector('.voxella-update-overlay .update-progress-bar.is-indeterminate'));
    assert.equal(await main.evaluate(() => document.querySelector('.voxella-update-overlay').getAttribute('role')), 'status');
    await screenshot(main, 'update', `progress-${locale}`);
    const before = program;
    await updates.release(gate);
    program = await before.nextRun();
    assert.equal(program.port, before.port, 'the new run answers on the same port');
    assert.equal(program.pid, before.pid, 'the process image was replaced in place');
    await openMain(program);
    // The session lived in the credential store of the run that ended.
    await signInAndOnboard(main, program, { user: { id: 'e2e-update-page-user' } });
  }

  before(async () => {
    data = tempDir('voxella-e2e-update-page-');
    const { signature, publicKey } = signedPackage(data.dir, VERSION, 'a small installer '.repeat(64));

    const empty = join(data.dir, 'empty.json');
    writeFileSync(empty, JSON.stringify({ http: [] }));
    ca = join(data.dir, 'ca.pem');
    updates = await startFakeBackend(empty, { https: ca });
    const manifest = {
      version: VERSION,
      notes: 'fixes and more  \r\n',
      pub_date: '2026-12-01T00:00:00Z',
      platforms: { 'windows-x86_64': { url: `${updates.baseUrl}/setup.exe`, signature } },
    };
    await updates.route('GET', '/releases/latest.json', [{ status: 200, body: JSON.stringify(manifest) }]);

    const session = {
      access_token: ACCESS,
      refresh_token: 'RT-E2E-UPDATE-PAGE-81d2',
      expires_at: Math.floor(Date.now() / 1000) + 7200,
      user: { id: 'e2e-update-page-user', region: 'cn', plan: 'free' },
    };
    const feedback = join(data.dir, 'feedback.json');
    writeFileSync(
      feedback,
      JSON.stringify({
        http: [
          { method: 'POST', path: '/api/auth/refresh', responses: [{ status: 200, body: JSON.stringify({ ok: true, session }) }] },
          { method: 'POST', path: '/api/auth/client-version', responses: [{ status: 200, body: '{"ok":true}' }] },
          { method: 'POST', path: '/api/feedback', responses: [{ status: 400, body: '{"error":"x"}' }, { status: 200, body: '{}' }] },
        ],
      }),
    );
    account = await startFakeBackend(feedback);
    program = await startProgram(join(data.dir, 'home'), {
      VOXELLA_UPDATER_ENDPOINT: `${updates.baseUrl}/releases/latest.json`,
      VOXELLA_UPDATER_CA_FILE: ca,
      VOXELLA_UPDATER_PUBKEY: publicKey,
      PROXY_URL: `${account.baseUrl}/api`,
    });
    browser = await launchBrowser(undefined, { locale: 'zh-CN' });
    await openMain(program);
    await signInAndOnboard(main, program, { user: { id: 'e2e-update-page-user' } });
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    await updates?.stop();
    await account?.stop();
    data?.remove();
  });

  it('asks at start, installs under the progress overlay and restarts, then asks again in the new run', async () => {
    await installThrough('zh-CN');
    // A restart always checks once: the question is back; "Later" puts it off.
    await waitInPage(main, 'the update question after the restart', dialogShown);
    await main.click('.voxella-confirm-overlay .confirm-cancel');
    // The answer is stored once the dialog's promise settled, after the click.
    const stored = async () => JSON.parse(await main.evaluate(() => localStorage.getItem('voxella.update-schedule.v1')));
    await until('the deferral stored', async () => (await stored())?.deferredVersion === VERSION);
    const schedule = await stored();
    assert.ok(schedule.deferredUntil - schedule.nextCheckAt > 17 * 3600_000, JSON.stringify(schedule));
  });

  it('sends feedback trimmed with the user\'s token and region, keeps it after a refusal, then thanks', async () => {
    await openGroup(main, 'feedback');
    await main.fill('#feedback-message', '😀'.repeat(1000));
    assert.equal(await main.textContent('#feedback-count'), '500');
    await main.fill('#feedback-message', ' hi ');
    await main.click('.feedback-chip[data-category="bug"]');
    await main.click('#feedback-submit');
    await waitInPage(main, 'the refusal toast', () => document.querySelector('.toast[data-code="FEEDBACK_SEND_ERR"]'));
    assert.equal(await main.inputValue('#feedback-message'), ' hi ');
    assert.equal(await main.isEnabled('#feedback-submit'), true);
    await main.click('#feedback-submit');
    await waitInPage(main, 'the thanks', () => !document.getElementById('feedback-thanks').hidden);
    assert.equal(await main.isDisabled('#feedback-message'), true);
    await screenshot(main, 'update', 'feedback-thanks-zh-CN');

    const sent = JSON.parse((await account.get('/__fake/requests')).toString('utf8'))
      // The browser's preflights aside.
      .filter((r) => r.path === '/api/feedback' && r.method !== 'OPTIONS');
    assert.equal(sent.length, 2);
    for (const r of sent) {
      assert.equal(r.method, 'POST', JSON.stringify(r));
      assert.equal(r.headers['content-type'], 'application/json');
      assert.equal(r.headers.authorization, `Bearer ${ACCESS}`);
      assert.equal(r.body, '{"message":"hi","category":"bug","app_version":"0.2.8","region":"cn","locale":"zh-CN"}');
    }
  });

  it('shows the changelog and the help groups', async () => {
    await openGroup(main, 'changelog');
    assert.equal(await main.textContent('.settings-changelog-number'), 'v0.2.8');
    assert.equal(await main.locator('.settings-changelog-highlights li').count(), 8);
    await screenshot(main, 'update', 'changelog-zh-CN');
    await openGroup(main, 'help');
    assert.match(await main.getAttribute('#settings-help-email', 'href'), /^mailto:[^@\s]+@kestrelfin\.cn$/);
    await main.click('#settings-help-copy-email');
    await waitInPage(main, 'the copied toast', () => document.querySelector('.toast[data-code="HELP_COPY_OK"]'));
    const copied = await program.control('clipboard');
    assert.equal(copied.text, await main.textContent('#settings-help-email'));
    await screenshot(main, 'update', 'help-zh-CN');
    await main.click('#settings-modal-close');
  });

  it('does the same in English', async () => {
    await main.evaluate(() => window.__voxellaIpc.invoke('update_preference', { key: 'locale', value: 'en-US' }));
    // The deferral of the Chinese run would keep the start-up question away.
    await main.evaluate(() => localStorage.removeItem('voxella.update-schedule.v1'));
    await openMain(program);
    assert.equal(await main.evaluate(() => document.documentElement.lang), 'en-US');
    await installThrough('en-US');
    await waitInPage(main, 'the update question after the restart', dialogShown);
    await main.click('.voxella-confirm-overlay .confirm-cancel');
    await openGroup(main, 'changelog');
    assert.match(await main.textContent('.settings-changelog-highlights li'), /^macOS: rebuilt audio capture/);
    await screenshot(main, 'update', 'changelog-en-US');
    await openGroup(main, 'help');
    await screenshot(main, 'update', 'help-en-US');
    await openGroup(main, 'feedback');
    await main.fill('#feedback-message', 'thanks');
    await main.click('#feedback-submit');
    await waitInPage(main, 'the thanks', () => !document.getElementById('feedback-thanks').hidden);
    await screenshot(main, 'update', 'feedback-thanks-en-US');
  });
});

describe('the main window page in a plain browser', () => {
  let server;
  let browser;
  const dist = join(repoRoot, 'ui', 'dist');
  const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png' };

  before(async () => {
    // The built pages as files, with no program behind them.
    server = http.createServer((req, res) => {
      const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
      const file = join(dist, path === '/' ? 'index.html' : path);
      if (!file.startsWith(dist) || !existsSync(file)) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      createReadStream(file).pipe(res);
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    browser = await launchBrowser(undefined, { locale: 'zh-CN' });
  });

  after(async () => {
    await browser?.close();
    await new Promise((r) => server?.close(r) ?? r());
  });

  it('reports a manual check as failed: no check can run there', async () => {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
    await waitInPage(page, 'the main shell', shellRendered);
    // Nobody can be signed in without the program: the full-window sign-in covers the frame and
    // leaves it inert, so the check's button is pressed through the page itself.
    await waitInPage(page, 'the full-window sign-in', () => {
      const o = document.getElementById('signin-overlay');
      return o && !o.hidden && o.classList.contains('signin-overlay--big');
    });
    assert.equal(await page.getAttribute('#app > aside.sidebar', 'inert'), '');
    await page.evaluate(() => {
      document.getElementById('open-settings-direct').click();
      document.querySelector('.settings-nav-btn[data-settings-group="changelog"]').click();
      document.querySelector('.settings-changelog-check').click();
    });
    const toast = await waitInPage(page, 'the update toast', () => document.querySelector('#toast-container .toast[data-code*="UPDATE"]'));
    assert.equal(await toast.evaluate((t) => t.dataset.code), 'ERR_UPDATE');
    assert.equal(await toast.evaluate((t) => t.textContent), '检查更新失败，请稍后再试');
  });
});
