// The tray in the running program: its icon is there after start-up, and the native menu's quit
// ends the program with code 0 through the bounded quit, its lines in order.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { WAIT_MS, startProgram, tempDir } from './harness.mjs';

const QUIET_ENV = { PROXY_URL: 'http://127.0.0.1:9' };
const TRAY_READY = '[tray] 系统托盘已初始化（Windows 四项原生后备菜单）';
const QUIT_LINES = [
  '[tray] 收到 quit 菜单事件，启动有界退出流程',
  '[tray] 正在请求框架退出 (exit code 0)',
];

async function waitForLog(program, what, test) {
  const until = Date.now() + WAIT_MS;
  while (!test(program.log())) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}:\n${program.log()}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

describe('tray', () => {
  it('the native menu quit ends the program with code 0 and the quit lines in order', async () => {
    const data = tempDir('voxella-e2e-tray-');
    const program = await startProgram(data.dir, QUIET_ENV);
    try {
      await waitForLog(program, 'the tray line', (log) => log.includes(TRAY_READY));
      await program.control('menu_pick', { id: 'main-tray', item: 'quit' });
      const code = await Promise.race([
        program.exited,
        new Promise((_, reject) => setTimeout(() => reject(new Error(`no exit:\n${program.log()}`)), WAIT_MS)),
      ]);
      assert.equal(code, 0, program.log());
      const tray = program
        .log()
        .split('\n')
        .filter((line) => line.startsWith('[tray]') && line !== TRAY_READY);
      assert.deepEqual(tray, QUIT_LINES, program.log());
    } finally {
      await program.stop();
      data.remove();
    }
  });
});
