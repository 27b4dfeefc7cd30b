// The program's own commands, called from real pages: the dispatcher is in place before the
// pages load, constants answer from any window and a reserved command refuses the wrong one.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, openWindow, startProgram, tempDir } from './harness.mjs';

describe('commands', () => {
  let data;
  let program;
  let browser;
  let capsule;

  before(async () => {
    data = tempDir('voxella-e2e-commands-');
    program = await startProgram(data.dir);
    await program.ensureWindow('capsule', 'capsule.html');
    browser = await launchBrowser();
    capsule = await openWindow(browser, program, 'capsule');
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    data?.remove();
  });

  it('answers a constant command and refuses a reserved one from the capsule', async () => {
    const dev = await capsule.evaluate(() => window.__voxellaIpc.invoke('is_dev_mode'));
    assert.equal(dev, false);
    const refused = await capsule.evaluate(() =>
      window.__voxellaIpc.invoke('prepare_agent_insert', { taskId: 't1', text: 'x' }).catch((e) => `error: ${e.message}`),
    );
    assert.equal(refused, 'error: not allowed');
    const missing = await capsule.evaluate(() =>
      window.__voxellaIpc.invoke('Resume_insert').catch((e) => `error: ${e.message}`),
    );
    assert.match(missing, /^error: command Resume_insert not found$/i);
  });
});

// Every file under `dir`, read as bytes.
function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true, recursive: true })
    .filter((e) => e.isFile())
    .map((e) => ({ path: join(e.parentPath ?? e.path, e.name), bytes: readFileSync(join(e.parentPath ?? e.path, e.name)) }));
}

describe('sign-in values', () => {
  const secret = `{"token":"S3CRET-${'x'.repeat(1500)}"}`;
  let data;
  let program;
  let browser;

  before(async () => {
    data = tempDir('voxella-e2e-credentials-');
    program = await startProgram(data.dir);
    await program.ensureWindow('agent-card', 'agent-card.html');
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    data?.remove();
  });

  it('main stores and reads the session; the agent card is refused it and no secret is written out', async () => {
    const main = await openWindow(browser, program, 'main');
    const card = await openWindow(browser, program, 'agent-card');
    const ipc = (page, command, args) =>
      page.evaluate(([c, a]) => window.__voxellaIpc.invoke(c, a).catch((e) => `error: ${e.message}`), [command, args]);

    assert.equal(await ipc(main, 'get_auth_value', { region: 'cn', name: 'cn-session' }), null);
    assert.equal(await ipc(main, 'store_auth_value', { region: 'cn', name: 'cn-session', value: secret }), null);
    assert.equal(await ipc(main, 'get_auth_value', { region: 'cn', name: 'cn-session' }), secret);
    assert.equal(await ipc(card, 'get_auth_value', { region: 'cn', name: 'cn-session' }), 'error: not allowed');
    assert.equal(await ipc(main, 'store_credential', { key: 'auth_cn_cn-session', secret: 'S3CRET' }), 'error: invalid credential key');

    assert.equal(await ipc(main, 'set_proxy_user_token', { token: '  S3CRET-token  ' }), null);
    assert.equal(await ipc(card, 'get_proxy_user_token'), 'S3CRET-token');
    assert.equal(await ipc(card, 'set_proxy_user_token', { token: null }), 'error: not allowed');
    assert.match(await ipc(card, 'get_agent_proxy_base_url'), /^https?:\/\//);

    assert.doesNotMatch(program.log(), /S3CRET/);
    const files = filesUnder(data.dir);
    assert.ok(files.length > 0, 'the program wrote no files to look in');
    for (const f of files) assert.equal(f.bytes.includes('S3CRET'), false, `${f.path} holds a secret`);
  });
});
