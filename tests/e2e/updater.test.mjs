// The updater plugin inside the running program: the release manifest fetched over HTTPS from the
// fake backend (trusted through the development CA switch), the release lent to the page as a
// resource, a package signed by a key other than the built-in one refused before anything is
// fetched or started, and the windows without the grant refused.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { haveTools, launchBrowser, openWindow, signedPackage, startFakeBackend, startProgram, tempDir } from './harness.mjs';

const skip = !haveTools('minisign') && 'the minisign tool is not installed';

describe('updater', { skip }, () => {
  let data;
  let backend;
  let program;
  let browser;
  let main;
  let signature;

  before(async () => {
    data = tempDir('voxella-e2e-updater-');
    ({ signature } = signedPackage(data.dir, '99.0.0', 'a small installer'));
    const manifest = {
      version: '99.0.0',
      notes: '<img src=x onerror=alert(1)> fixes',
      pub_date: '2026-12-01T00:00:00Z',
      platforms: { 'windows-x86_64': { url: 'https://127.0.0.1:9/setup.exe', signature } },
    };
    const script = join(data.dir, 'backend.json');
    writeFileSync(
      script,
      JSON.stringify({ http: [{ method: 'GET', path: '/releases/latest.json', responses: [{ status: 200, body: JSON.stringify(manifest) }] }] }),
    );
    const ca = join(data.dir, 'ca.pem');
    backend = await startFakeBackend(script, { https: ca });
    program = await startProgram(data.dir, {
      VOXELLA_UPDATER_ENDPOINT: `${backend.baseUrl}/releases/latest.json`,
      VOXELLA_UPDATER_CA_FILE: ca,
    });
    await program.ensureWindow('tray-popup', 'tray-popup.html');
    browser = await launchBrowser();
    main = await openWindow(browser, program, 'main');
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    await backend?.stop();
    data?.remove();
  });

  it('lends a newer release to main as a resource and refuses the tray popup', async () => {
    const popup = await openWindow(browser, program, 'tray-popup');
    const refused = await popup.evaluate(() => window.__voxellaIpc.invoke('plugin:updater|check').catch((e) => e.message));
    assert.equal(refused, 'Command plugin:updater|check not allowed by ACL');

    const update = await main.evaluate(() => window.__voxellaIpc.invoke('plugin:updater|check'));
    assert.equal(typeof update.rid, 'number');
    assert.equal(update.version, '99.0.0');
    assert.equal(update.date, '2026-12-01T00:00:00Z');
    assert.equal(update.body, '<img src=x onerror=alert(1)> fixes');
    assert.equal(update.rawJson.platforms['windows-x86_64'].signature, signature);

    // Signed by a throwaway key, not the built-in one: refused by name, nothing fetched or staged.
    const result = await main.evaluate(async (rid) => {
      const heard = [];
      const channel = new window.__voxellaIpc.Channel((m) => heard.push(m));
      const error = await window.__voxellaIpc
        .invoke('plugin:updater|download_and_install', { rid, onEvent: channel })
        .then(() => 'installed', (e) => e.message);
      return { error, heard };
    }, update.rid);
    assert.match(result.error, /^the update is signed by another key \(key id [0-9A-F]{16}, expected [0-9A-F]{16}\)$/);
    assert.deepEqual(result.heard, []);
    const staging = readdirSync(data.dir, { recursive: true }).filter((p) => String(p).includes('updates'));
    for (const p of staging) {
      const full = join(data.dir, String(p));
      if (existsSync(full)) assert.deepEqual(readdirSync(full), [], `${full} is not empty`);
    }

    const close = (rid) => main.evaluate((r) => window.__voxellaIpc.invoke('plugin:resources|close', { rid: r }).then(() => 'closed', (e) => e.message), rid);
    assert.equal(await close(update.rid), 'closed');
    assert.equal(await close(update.rid), `resource id ${update.rid} is invalid`);
  });
});
