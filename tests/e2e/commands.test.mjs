// The program's own commands, called from real pages: the dispatcher is in place before the
// pages load, constants answer from any window and a reserved command refuses the wrong one.
import assert from 'node:assert/strict';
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
