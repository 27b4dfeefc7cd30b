// The tool plaza and the reward on the main window against the real program, with a signed-in
// user and the reward routes scripted on the fake account service: the card links go to the
// system browser through the opener (as the program's command record and its simulated shell
// show), the claim shows the code, the redeem link and every page address pass the main
// window's URL scope, and the sidebar chip brings the relay card into view with its pulse.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, openWindow, screenshot, signInAndOnboard, startFakeBackend, startProgram, tempDir, until, waitInPage } from './harness.mjs';

const OPEN_URL = 'plugin:opener|open_url';
const USER_ID = 'e2e-plaza-user-51c2';
const ACCESS = 'AT-E2E-PLAZA-6d1e';
const CODE = 'RM-E2E 7&Q';
const STATUS = {
  ok: true,
  state: 'locked',
  progress_chars: 1800,
  threshold_chars: 5000,
  quota: 10000000,
  period_key: '2026-12',
  anchor_model: 'deepseek-v4-flash',
  campaign_ended: false,
  claimable_now: false,
};
const answer = (body, status = 200) => ({ status, body: JSON.stringify(body) });
const LOCKED = answer(STATUS);
const CLAIMABLE = answer({ ...STATUS, state: 'claimable', progress_chars: 5000, claimable_now: true });
const CLAIMED = answer({ ...STATUS, state: 'claimed', progress_chars: 5000, redemption_code: CODE });
// What the stored user is told at start, before the refresh: told apart from LOCKED on the page.
const STORED_USER = answer({ ...STATUS, progress_chars: 1700 });
const session = {
  access_token: ACCESS,
  refresh_token: 'RT-E2E-PLAZA-0b7a',
  expires_at: Math.floor(Date.now() / 1000) + 7200,
  user: { id: USER_ID, region: 'cn', plan: 'free' },
};

describe('tool plaza and reward', () => {
  let data;
  let backend;
  let program;
  let browser;
  let main;
  let consoleLines = [];

  const calls = async () => (await program.control('commands')).filter((c) => c.window === 'main' && c.command === OPEN_URL).map((c) => c.args);
  const opened = async () => (await program.control('shell_calls')).calls.map((c) => c.target);
  const requests = async () => JSON.parse((await backend.get('/__fake/requests')).toString('utf8')).filter((r) => r.method !== 'OPTIONS');
  const rewardRequests = async (path) => (await requests()).filter((r) => r.path === path);
  const ipc = (command, args) => main.evaluate(([c, a]) => window.__voxellaIpc.invoke(c, a), [command, args]);
  const activeTab = () => main.evaluate(() => document.getElementById('main-area').dataset.activeTab);

  async function openMain() {
    if (main) await main.close();
    consoleLines = [];
    main = await openWindow(browser, program, 'main');
    main.on('console', (m) => consoleLines.push(m.text()));
    const w = await program.control('window', { label: 'main' });
    await main.setViewportSize({ width: Math.round(w.logical_width), height: Math.round(w.logical_height) });
    await waitInPage(main, 'the main shell', () => document.getElementById('app')?.dataset.shell === 'rendered');
  }

  // The start of a page load made one order: the stored user's status is answered and drawn
  // (34 %) before the start-up refresh, held at a gate until then, brings the refreshed user, who
  // asks again (36 %). Once that is drawn no start-up fetch is left to draw a route a later step
  // scripts, and none was skipped for one still in flight. Scripted before the load.
  let gates = 0;
  async function holdStartupRefresh() {
    const gate = `plaza-refresh-${++gates}`;
    await backend.route('POST', '/api/auth/refresh', [{ status: 200, stream: [{ kind: 'hold', gate }, { kind: 'write', data: JSON.stringify({ ok: true, session }) }] }]);
    await backend.route('GET', '/api/auth/reward/status', [STORED_USER, LOCKED]);
    return { gate, seen: (await requests()).length };
  }

  async function startSettled({ gate, seen }) {
    const percent = () => main.evaluate(() => document.querySelector('#reward-card-body .reward-progress')?.dataset.percent ?? null);
    await until("the stored user's status drawn while the refresh is held", async () => {
      const paths = (await requests()).slice(seen).map((r) => r.path);
      return paths.includes('/api/auth/refresh') && paths.includes('/api/auth/reward/status') && (await percent()) === '34';
    });
    await backend.release(gate);
    await until("the refreshed user's status drawn", async () => (await percent()) === '36', { detail: async () => `shown ${await percent()}` });
  }

  async function openSignedIn() {
    const held = await holdStartupRefresh();
    await openMain();
    await waitInPage(main, 'the signed-in user', () => document.getElementById('open-account-menu')?.dataset.signedIn === 'true');
    await startSettled(held);
  }

  // Enters the plaza with the status the service answers next, and waits until it is drawn.
  async function showPlaza(status, phase = 'ready') {
    await backend.route('GET', '/api/auth/reward/status', [status]);
    await main.click('#tab-home-btn');
    await main.click('#tab-plaza-btn');
    await waitInPage(main, `the reward ${phase}`, (p) => document.getElementById('reward-card-body')?.dataset.phase === p, phase);
  }

  before(async () => {
    data = tempDir('voxella-e2e-plaza-');
    const script = join(data.dir, 'plaza.json');
    writeFileSync(
      script,
      JSON.stringify({
        http: [
          { method: 'POST', path: '/api/auth/refresh', responses: [answer({ ok: true, session })] },
          { method: 'POST', path: '/api/auth/client-version', responses: [answer({ ok: true })] },
          { method: 'GET', path: '/api/auth/reward/status', responses: [LOCKED] },
          { method: 'POST', path: '/api/auth/reward/claim', responses: [answer({ ok: true, redemption_code: CODE, quota: 10000000, period_key: '2026-12', anchor_model: 'deepseek-v4-flash', replayed: false })] },
        ],
      }),
    );
    backend = await startFakeBackend(script);
    program = await startProgram(join(data.dir, 'home'), { PROXY_URL: `${backend.baseUrl}/api` });
    browser = await launchBrowser(undefined, { locale: 'zh-CN' });
    await openMain();
    const held = await holdStartupRefresh();
    await signInAndOnboard(main, program, { user: { id: USER_ID } });
    await startSettled(held);
    // The service's refresh stored its session: its token is the one the reward requests carry.
    assert.equal(JSON.parse(await ipc('get_auth_value', { region: 'cn', name: 'cn-session' })).accessToken, ACCESS);
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    await backend?.stop();
    data?.remove();
  });

  it('asks for the status with the stored token on entering the plaza and shows the locked progress', async () => {
    await showPlaza(LOCKED);
    const [status] = (await rewardRequests('/api/auth/reward/status')).slice(-1);
    assert.equal(status.headers.authorization, `Bearer ${ACCESS}`);
    assert.equal(status.headers.accept, 'application/json');
    assert.equal(await main.textContent('#reward-card-body .reward-progress-text'), '已输出 1800 / 5000 字');
    assert.equal(await main.getAttribute('#reward-card-body .reward-progress', 'data-percent'), '36');
    assert.equal(await main.textContent('#reward-card-anchor'), '额度按 DeepSeek V4 Flash 计价');
  });

  it('a click on the link text, its glyph or the space inside opens the site once each; elsewhere opens nothing', async () => {
    const url = await main.getAttribute('#plaza-card-relaymint a.plaza-card-link', 'href');
    const page = main.url();
    const link = main.locator('#plaza-card-relaymint a.plaza-card-link');
    const box = await link.boundingBox();
    const targets = [
      () => link.locator('span').click(),
      () => link.locator('svg').click(),
      // The link's own padding, left of its text: inside the link, on neither child.
      () => main.mouse.click(box.x + 3, box.y + box.height / 2),
    ];
    for (const [n, click] of targets.entries()) {
      const before = (await calls()).length;
      await click();
      const seen = await until(`open_url after click ${n}`, async () => {
        const now = await calls();
        return now.length > before && now;
      });
      // Give a second call time to show itself.
      await new Promise((r) => setTimeout(r, 300));
      assert.deepEqual((await calls()).slice(before), [{ url }], JSON.stringify(seen.slice(before)));
      assert.equal(main.url(), page);
      assert.equal(await activeTab(), 'plaza');
    }
    assert.deepEqual((await opened()).filter((t) => t === url).length, 3);

    const before = (await calls()).length;
    for (const selector of ['.plaza-card-title', '.plaza-card-desc', '.plaza-card-domain', '.plaza-card-hint', '#reward-card-body']) {
      await main.locator(`#plaza-card-relaymint ${selector}`).first().click();
    }
    await main.locator('.plaza-card:not(#plaza-card-relaymint) .plaza-features').click();
    await new Promise((r) => setTimeout(r, 300));
    assert.equal((await calls()).length, before);
    assert.ok(!consoleLines.some((l) => l.includes('[plaza] openUrl failed')), consoleLines.join('\n'));
  });

  it('writes the locked, claimable and claimed plaza and the chip in both languages', async () => {
    const shoot = async (locale) => {
      await showPlaza(LOCKED);
      await screenshot(main, 'plaza', `plaza-locked-${locale}`);
      await showPlaza(CLAIMABLE);
      await main.locator('#reward-card-body [data-reward-action="claim"]').waitFor();
      await screenshot(main, 'plaza', `plaza-claimable-${locale}`);
      await main.click('#tab-home-btn');
      assert.equal(await main.evaluate(() => document.getElementById('sidebar-reward-chip').classList.contains('is-ready')), true);
      await screenshot(main, 'plaza', `chip-claimable-${locale}`);
      await showPlaza(CLAIMED);
      await screenshot(main, 'plaza', `plaza-claimed-${locale}`);
    };
    await shoot('zh-CN');
    await program.control('stub_command', { command: 'get_preferences', answer: { locale: 'en-US', onboarding_completed: true } });
    try {
      await openSignedIn();
      await shoot('en-US');
      assert.equal(await main.textContent('#reward-card-body .reward-hint'), 'Claimed. Keep the code somewhere safe.');
    } finally {
      await program.control('unstub_command', { command: 'get_preferences' });
    }
    await openSignedIn();
  });

  it('claims once, shows the code, and redeems it on the relay page the scope admits', async () => {
    await showPlaza(CLAIMABLE);
    // A shown status stays while the next is fetched: the claimable one has to be drawn before
    // the route moves on.
    await main.locator('#reward-card-body [data-reward-action="claim"]').waitFor();
    await backend.route('GET', '/api/auth/reward/status', [CLAIMED]);
    const claimsBefore = (await rewardRequests('/api/auth/reward/claim')).length;
    await main.click('#reward-card-body [data-reward-action="claim"]');
    await waitInPage(main, 'the code', (code) => document.querySelector('#reward-card-body .reward-code')?.textContent === code, CODE);
    const claims = (await rewardRequests('/api/auth/reward/claim')).slice(claimsBefore);
    assert.equal(claims.length, 1);
    assert.equal(claims[0].headers.authorization, `Bearer ${ACCESS}`);

    await main.click('#reward-card-body [data-reward-action="redeem"]');
    const redeem = 'https://relaymint.com/redeem?code=RM-E2E%207%26Q';
    await until('the redeem page opened', async () => (await opened()).includes(redeem));
    assert.ok(!consoleLines.some((l) => l.includes('[reward] open redeem link failed')), consoleLines.join('\n'));
  });

  it('every address the page opens is one the main window may open, and a look-alike host is refused', async () => {
    const addresses = await main.evaluate(() => [...document.querySelectorAll('a.plaza-card-link')].map((a) => a.getAttribute('href')));
    assert.equal(addresses.length, 2);
    for (const action of ['open-terms', 'open-privacy']) await main.evaluate((a) => document.querySelector(`[data-account-action="${a}"]`).click(), action);
    const legal = await until('the legal pages', async () => {
      const got = (await calls()).map((c) => c.url).filter((u) => /\/(terms|privacy)$/.test(u));
      return got.length >= 2 && got;
    });
    for (const url of [...addresses, ...legal.slice(-2), 'https://relaymint.com/redeem?code=x', 'https://relaymint.com']) {
      assert.equal(await ipc(OPEN_URL, { url }), null, url);
    }
    const refused = await main.evaluate(() => window.__voxellaIpc.invoke('plugin:opener|open_url', { url: 'https://relaymint.com.example.net/' }).then(() => 'opened', (e) => String(e.message ?? e)));
    assert.match(refused, /Not allowed to open url https:\/\/relaymint\.com\.example\.net\//);
    assert.ok(!consoleLines.some((l) => l.includes('[account] open legal link failed')), consoleLines.join('\n'));
  });

  it('the chip shows the plaza, centres the relay card and pulses it for 1.6 s', async () => {
    // A short window, so the main area scrolls and the card can be brought to its middle.
    await main.setViewportSize({ width: 900, height: 480 });
    await showPlaza(CLAIMABLE);
    // Scrolled away first: the jump has to move the card back into the middle.
    await main.evaluate(() => document.querySelector('.plaza-card:last-child').scrollIntoView({ block: 'end' }));
    await main.click('#tab-home-btn');
    // Watch the pulse from inside the page, so the measure does not depend on the test's pace.
    await main.evaluate(() => {
      const card = document.getElementById('plaza-card-relaymint');
      window.__pulse = {};
      new MutationObserver(() => {
        const on = card.classList.contains('is-pulsing');
        if (on && window.__pulse.on === undefined) window.__pulse.on = performance.now();
        if (!on && window.__pulse.on !== undefined && window.__pulse.off === undefined) window.__pulse.off = performance.now();
      }).observe(card, { attributes: true, attributeFilter: ['class'] });
    });
    await main.click('#sidebar-reward-chip');
    assert.equal(await activeTab(), 'plaza');
    await waitInPage(main, 'the pulse to end', () => window.__pulse.off !== undefined);
    const { on, off } = await main.evaluate(() => window.__pulse);
    assert.ok(off - on >= 1590 && off - on < 1600 + 1000, `pulsed ${off - on} ms`);
    // The smooth scroll has long ended: the card sits in the middle of its scrolling area, or as
    // near as that area can scroll.
    const place = await main.evaluate(() => {
      const card = document.getElementById('plaza-card-relaymint');
      let box = card.parentElement;
      while (box && !(box.scrollHeight > box.clientHeight && /auto|scroll/.test(getComputedStyle(box).overflowY))) box = box.parentElement;
      box = box ?? document.scrollingElement;
      const c = card.getBoundingClientRect();
      const b = box === document.scrollingElement ? { top: 0, height: innerHeight } : box.getBoundingClientRect();
      return { offset: c.top + c.height / 2 - (b.top + b.height / 2), top: box.scrollTop, max: box.scrollHeight - box.clientHeight };
    });
    const centred = Math.abs(place.offset) <= 2;
    const atTop = place.top === 0 && place.offset < 0;
    const atBottom = Math.abs(place.top - place.max) <= 1 && place.offset > 0;
    assert.ok(centred || atTop || atBottom, JSON.stringify(place));
    assert.ok(place.max > 0, `the main area does not scroll: ${JSON.stringify(place)}`);
  });
});

