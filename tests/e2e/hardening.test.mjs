// The program against hostile neighbours in the same browser and on the same machine: another
// user's listener on the ::1 side of the kept port, another server on a *.localhost name, and a
// page that tries to speak for the program.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { statSync } from 'node:fs';
import http from 'node:http';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, openWindow, rawRequest, startProgram, tempDir, waitInPage } from './harness.mjs';

const NOBODY = 65534;

// A listener on [::1]:port in a process of another user (when this one may switch), counting the
// connections it gets. Resolves once it listens.
function otherUsersListener(port) {
  const script = `
    const net = require('node:net');
    let count = 0;
    const server = net.createServer((s) => { count++; process.stdout.write('conn\\n'); s.destroy(); });
    server.listen({ host: '::1', port: ${port}, ipv6Only: true }, () => process.stdout.write('ready\\n'));
    process.stdin.on('end', () => process.exit(0));
    process.stdin.resume();`;
  const asOther = process.getuid?.() === 0 ? { uid: NOBODY, gid: NOBODY } : {};
  const child = spawn(process.execPath, ['-e', script], { stdio: ['pipe', 'pipe', 'inherit'], ...asOther });
  let out = '';
  return new Promise((resolve, reject) => {
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('ready')) {
        resolve({
          connections: () => (out.match(/conn/g) ?? []).length,
          stop: () => new Promise((r) => {
            child.on('exit', r);
            child.stdin.end();
          }),
        });
      }
    });
    child.on('exit', (code) => reject(new Error(`listener exited with ${code}: ${out}`)));
  });
}

describe('another user on the ::1 side of the kept port', () => {
  it('does not serve there, and the browser reaches the program', async () => {
    const data = tempDir('voxella-e2e-v6-');
    let program = await startProgram(data.dir);
    const kept = program.port;
    await program.stop();
    const other = await otherUsersListener(kept);
    let browser;
    try {
      program = await startProgram(data.dir);
      assert.notEqual(program.port, kept);
      assert.match(program.log(), new RegExp(`port ${kept} is taken on \\[::1\\]; picking another port`));
      browser = await launchBrowser();
      const page = await openWindow(browser, program, 'main');
      assert.equal(new URL(page.url()).port, String(program.port));
      assert.equal(other.connections(), 0);
    } finally {
      await browser?.close();
      await program.stop();
      await other.stop();
      data.remove();
    }
  });
});

describe('cookies', () => {
  let data;
  let program;
  let browser;
  let neighbour;
  const seen = [];

  before(async () => {
    data = tempDir('voxella-e2e-cookies-');
    program = await startProgram(data.dir);
    await program.ensureWindow('capsule', 'capsule.html');
    browser = await launchBrowser();
    // Another server on the same name the program once used, on another port; it records what
    // the browser sends it and tries to plant cookies wherever a browser lets it.
    neighbour = http.createServer((req, res) => {
      seen.push(req.headers.cookie ?? '');
      res.setHeader('Set-Cookie', [
        `${program.cookieName}=planted; Path=/`,
        `${program.cookieName}=planted-wide; Domain=localhost; Path=/`,
        'voxella_session=planted; Path=/',
      ]);
      res.end('<!doctype html><title>neighbour</title>');
    });
    await new Promise((r) => neighbour.listen({ host: '::', port: 0 }, r));
  });

  after(async () => {
    await browser?.close();
    neighbour?.close();
    await program?.stop();
    data?.remove();
  });

  it("a server on main.localhost:OTHER receives none of the program's cookies", async () => {
    const main = await openWindow(browser, program, 'main');
    const other = await browser.newPage();
    const port = neighbour.address().port;
    await other.goto(`http://main.localhost:${port}/`);
    await other.goto(`http://main.localhost:${port}/again`);
    assert.ok(seen.length >= 2);
    // It may get back what it planted itself, never the secret the program handed its window.
    const secrets = (await browser.cookies(program.origin('main'))).filter((c) => c.name === program.cookieName);
    assert.equal(secrets.length, 1);
    for (const header of seen) assert.ok(!header.includes(secrets[0].value), header);
    // The page that was open all along still talks to the program.
    assert.equal(await main.evaluate(() => window.__voxellaIpc.invoke('__test_echo', { n: 1 })).then((v) => v.n), 1);
    await other.close();
    await main.close();
  });

  it("a planted cookie of the session's name does not stop the real page's bridge", async () => {
    const host = program.host('capsule').split(':')[0];
    // Sent before the real one: a longer path, and set on the very host.
    await browser.addCookies([
      { name: program.cookieName, value: 'planted', domain: host, path: '/__ipc' },
      { name: program.cookieName, value: 'planted-too', domain: host, path: '/' },
    ]);
    const capsule = await openWindow(browser, program, 'capsule');
    assert.deepEqual(await capsule.evaluate(() => window.__voxellaIpc.invoke('__test_echo', { ok: true })), { ok: true });
    await capsule.close();
  });
});

describe('events only the program sends', () => {
  it('a page emitting locale_changed gets an error, and other windows receive nothing', async () => {
    const data = tempDir('voxella-e2e-events-');
    const program = await startProgram(data.dir);
    const browser = await launchBrowser();
    try {
      await program.ensureWindow('capsule', 'capsule.html');
      const main = await openWindow(browser, program, 'main');
      const capsule = await openWindow(browser, program, 'capsule');
      await main.evaluate(async () => {
        window.__heard = [];
        for (const name of ['locale_changed', 'marker']) {
          await window.__voxellaIpc.listen(name, (e) => window.__heard.push([e.event, e.payload, e.source]));
        }
      });
      const refusals = await capsule.evaluate(async () => [
        await window.__voxellaIpc.emit('locale_changed', 'en-US').then(() => 'sent', (e) => e.message),
        await window.__voxellaIpc.emitTo('main', 'locale_changed', 'en-US').then(() => 'sent', (e) => e.message),
      ]);
      assert.deepEqual(refusals, [
        'event `locale_changed` is emitted only by the program',
        'event `locale_changed` is emitted only by the program',
      ]);
      // Events keep their order per window: once the marker is in, nothing else came before it.
      await program.control('emit', { event: 'marker', payload: 1 });
      await waitInPage(main, 'the main window to hear the marker', () => window.__heard.some(([event]) => event === 'marker'));
      // On a first start the main page stores the region's language as it boots, which the program
      // announces; on a loaded machine that may come after the listener. Only a page's send must miss.
      const heard = (await main.evaluate(() => window.__heard)).filter(
        ([event, payload, source]) => !(event === 'locale_changed' && payload === 'zh-CN' && source === null),
      );
      assert.deepEqual(heard, [['marker', 1, null]]);
    } finally {
      await browser.close();
      await program.stop();
      data.remove();
    }
  });
});

describe('every event name the program sends', () => {
  it('is refused to a page, while the pages\' own events still pass between them', async () => {
    const data = tempDir('voxella-e2e-program-events-');
    const program = await startProgram(data.dir);
    const browser = await launchBrowser();
    try {
      await program.ensureWindow('capsule', 'capsule.html');
      await program.ensureWindow('agent-card', 'agent-card.html');
      const capsule = await openWindow(browser, program, 'capsule');
      const card = await openWindow(browser, program, 'agent-card');
      const names = [
        'task_state_changed', 'capsule_audio_level', 'microphone_probe_level', 'switch_to_tasks_tab',
        'history_record_added', 'debug_trace_updated', 'help_me_do_task_upsert', 'preferences_changed',
      ];
      const refusals = await capsule.evaluate(async (list) => {
        const out = [];
        for (const name of list) out.push(await window.__voxellaIpc.emitTo('main', name, {}).then(() => 'sent', (e) => e.message));
        return out;
      }, names);
      assert.deepEqual(refusals, names.map((n) => `event \`${n}\` is emitted only by the program`));

      await capsule.evaluate(async () => {
        window.__visibility = [];
        await window.__voxellaIpc.listen('agent_card_visibility', (e) => window.__visibility.push(e.payload));
      });
      await card.evaluate(() => window.__voxellaIpc.emit('agent_card_visibility', { visible: true }));
      await waitInPage(capsule, 'the capsule to hear the agent card', () => window.__visibility.length > 0);
      assert.deepEqual(await capsule.evaluate(() => window.__visibility), [{ visible: true }]);
    } finally {
      await browser.close();
      await program.stop();
      data.remove();
    }
  });
});

describe('the test control and what the program writes down', () => {
  it('answers only with the run secret, keeps no secret argument and logs no launch ticket', async () => {
    const data = tempDir('voxella-e2e-control-');
    const program = await startProgram(data.dir);
    const browser = await launchBrowser();
    try {
      const ask = (headers) =>
        rawRequest({ port: program.port, method: 'POST', path: '/__control/window', host: `127.0.0.1:${program.port}`, headers, body: '{"label":"main"}' });
      assert.equal((await ask({})).status, 403);
      assert.equal((await ask({ 'X-Control-Secret': 'f'.repeat(program.controlSecret.length) })).status, 403);
      assert.equal((await ask({ 'X-Control-Secret': program.controlSecret })).status, 200);
      const secretFile = /\[page-host\] control secret kept in (.+)\n/.exec(program.log())[1];
      assert.equal(statSync(secretFile).mode & 0o777, 0o600);

      const main = await openWindow(browser, program, 'main');
      await main.evaluate(() => window.__voxellaIpc.invoke('set_proxy_user_token', { token: 'utok-LEAKCHECK' }).catch(() => null));
      const recorded = JSON.stringify(await program.control('commands'));
      assert.match(recorded, /set_proxy_user_token/);
      assert.doesNotMatch(recorded, /utok-LEAKCHECK/);
      // Main was shown at start: its showing is logged, its launch ticket is not.
      assert.match(program.log(), /\[page-host\] open main: http:\/\/main-/);
      assert.doesNotMatch(program.log(), /ticket=/);
    } finally {
      await browser.close();
      await program.stop();
      data.remove();
    }
  });
});
