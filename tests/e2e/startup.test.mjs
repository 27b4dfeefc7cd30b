// Start-up as the real program runs it: the tagged stderr lines against golden files (fresh
// data folder; no configs folder beside the program), the start-up trace, the pages' link opener,
// the test control's command stubs and the harness screenshot.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, cpSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { WAIT_MS, haveTools, launchBrowser, openWindow, programPath, repoRoot, screenshot, signInAndOnboard, startProgram, tempDir } from './harness.mjs';

const FINAL_LINE = '[bootstrap] 运行时循环已在后台启动';
const DEGRADED_FINAL_LINE = '[bootstrap] 运行时循环已在后台启动（降级模式）';
const SETUP_DONE_PREFIX = '[desktop] ';
const TRAY_READY_LINE = '[tray] 系统托盘已初始化（Windows 四项原生后备菜单）';
// The program's own start-up lines; the runtime's, the hooks' and the page host's (ports, timing)
// are not start-up's to fix.
const TAGS = ['[bootstrap]', '[config]', '[telemetry]', '[route]', '[desktop]', '[deep-link]', '[startup]'];
// Nothing listens there: the /config refresh fails at once and writes no start-up line.
const QUIET_ENV = { PROXY_URL: 'http://127.0.0.1:9' };

async function waitForLog(program, what, test) {
  const until = Date.now() + WAIT_MS;
  while (!test(program.log())) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}:\n${program.log()}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

function startupLines(log, names) {
  return log
    .split('\n')
    .filter((line) => TAGS.some((t) => line.startsWith(t)))
    .filter((line) => !line.startsWith('[bootstrap] /config fetched') && !line.startsWith('[bootstrap] /config 变更'))
    .map((line) => names.reduce((l, [from, to]) => l.split(from).join(to), line))
    .join('\n') + '\n';
}

// Compares with tests/e2e/golden/<name>.txt; VOXELLA_UPDATE_GOLDEN=1 rewrites the file instead.
function expectGolden(name, actual) {
  const file = join(repoRoot, 'tests/e2e/golden', `${name}.txt`);
  if (process.env.VOXELLA_UPDATE_GOLDEN === '1') {
    mkdirSync(join(repoRoot, 'tests/e2e/golden'), { recursive: true });
    writeFileSync(file, actual);
    return;
  }
  assert.equal(actual, readFileSync(file, 'utf8'), `golden file ${file}`);
}

describe('start-up lines', () => {
  it('a fresh data folder: the normal path, its final line after the surfaces, one start-up trace', async () => {
    const data = tempDir('voxella-e2e-startup-');
    const program = await startProgram(data.dir, QUIET_ENV);
    try {
      await waitForLog(program, 'the set-up line', (log) => log.includes(SETUP_DONE_PREFIX));
      const lines = startupLines(program.log(), [[dirname(programPath()), '<bin>'], [data.dir, '<data>']]);
      expectGolden('startup_fresh', lines);
      assert.ok(lines.includes(`${FINAL_LINE}\n`));
      // The one start-up trace, narrowed by the sanitiser.
      const traces = readFileSync(join(data.dir, 'ridurav-iziru-vodiz', 'telemetry', 'perf_traces.jsonl'), 'utf8')
        .trim()
        .split('\n')
        .map((l) => JSON.parse(l));
      assert.equal(traces.length, 1);
      assert.equal(traces[0].trace_id, 'startup');
      assert.equal(traces[0].task_id, 'system');
      assert.equal(traces[0].result, 'redacted_result');
    } finally {
      await program.stop();
      data.remove();
    }
  });

  it('no configs folder: the failed loads, the schema.sql line, the degraded lines before the surfaces', async () => {
    const data = tempDir('voxella-e2e-startup-noconf-');
    const bin = join(data.dir, 'bin');
    mkdirSync(bin);
    copyFileSync(programPath(), join(bin, 'voxella'));
    const program = await startProgram(join(data.dir, 'home'), QUIET_ENV, { bin: join(bin, 'voxella') });
    try {
      await waitForLog(program, 'the set-up line', (log) => log.includes(SETUP_DONE_PREFIX));
      const lines = startupLines(program.log(), [[data.dir, '<data>']]);
      expectGolden('startup_no_configs', lines);
      // The tray is the first surface.
      const order = program.log().split('\n');
      assert.ok(order.indexOf(DEGRADED_FINAL_LINE) >= 0);
      assert.ok(order.indexOf(DEGRADED_FINAL_LINE) < order.indexOf(TRAY_READY_LINE));
    } finally {
      await program.stop();
      data.remove();
    }
  });
});

// A copy of the program with its own configs folder beside it, so a test can change the files.
function programCopy(dir) {
  const bin = join(dir, 'bin');
  mkdirSync(bin);
  copyFileSync(programPath(), join(bin, 'voxella'));
  cpSync(join(dirname(programPath()), 'configs'), join(bin, 'configs'), { recursive: true });
  return join(bin, 'voxella');
}

describe('start-up lines of a database that cannot be upgraded', { skip: !haveTools('sqlite3') && 'needs sqlite3' }, () => {
  it('a failing v4 batch: the migration line, then the degraded line and the degraded path', async () => {
    const data = tempDir('voxella-e2e-startup-v4-');
    const bin = programCopy(data.dir);
    const home = join(data.dir, 'home');
    // A first run makes a current app.db; it is then set back to before v4.
    let program = await startProgram(home, QUIET_ENV, { bin });
    await waitForLog(program, 'the set-up line', (log) => log.includes(SETUP_DONE_PREFIX));
    await program.stop();
    const db = join(home, 'ridurav-iziru-vodiz', 'app.db');
    execFileSync('sqlite3', [db, "DELETE FROM schema_versions WHERE version = 'v4'; ALTER TABLE dictionary_entries DROP COLUMN enabled;"]);
    writeFileSync(join(dirname(bin), 'configs', 'schema_v4.sql'), 'ALTER TABLE no_such_table ADD COLUMN enabled INTEGER;\n');
    program = await startProgram(home, QUIET_ENV, { bin });
    try {
      await waitForLog(program, 'the set-up line', (log) => log.includes(SETUP_DONE_PREFIX));
      expectGolden('startup_v4_fails', startupLines(program.log(), [[data.dir, '<data>']]));
    } finally {
      await program.stop();
      data.remove();
    }
  });
});

describe('pages and test tools', () => {
  let data;
  let program;
  let browser;
  let main;

  before(async () => {
    data = tempDir('voxella-e2e-startup-pages-');
    program = await startProgram(data.dir, QUIET_ENV);
    browser = await launchBrowser();
    main = await openWindow(browser, program, 'main');
    await signInAndOnboard(main, program);
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    data?.remove();
  });

  const openerCalls = async () =>
    (await program.control('commands')).filter((c) => c.command === 'plugin:opener|open_url').map((c) => c.args.url);

  it('hands new-window links to the system and leaves the others to the page', async () => {
    await main.evaluate(() => {
      const add = (id, href, target, handled) => {
        const a = document.createElement('a');
        a.id = id;
        a.href = href;
        a.textContent = id;
        if (target) a.target = target;
        if (handled) a.addEventListener('click', (e) => e.preventDefault());
        a.style.display = 'block';
        document.body.prepend(a);
      };
      add('ctrl-http', 'http://example.invalid/ctrl');
      add('blank-mailto', 'mailto:someone@example.invalid', '_blank');
      add('handled', 'https://example.invalid/handled', '_blank', true);
      add('alt', 'https://example.invalid/alt', '_blank');
      add('self', 'https://example.invalid/self', '_self');
    });
    const before = main.url();
    await main.click('#ctrl-http', { modifiers: ['Control'] });
    await main.click('#blank-mailto');
    await main.click('#handled');
    await main.click('#alt', { modifiers: ['Alt'] });
    // Each click's command is recorded before the next is decided; one more round trip settles them.
    await main.evaluate(() => window.__voxellaIpc.invoke('is_dev_mode'));
    assert.deepEqual(await openerCalls(), ['http://example.invalid/ctrl', 'mailto:someone@example.invalid']);
    assert.equal(main.url(), before, 'the page stays');

    // Last, since the webview follows it.
    await main.route('https://example.invalid/**', (route) => route.abort());
    await main.click('#self', { noWaitAfter: true });
    await new Promise((r) => setTimeout(r, 200));
    assert.equal((await openerCalls()).length, 2, 'a "_self" link without modifiers is followed, not handed on');
    main = await openWindow(browser, program, 'main');
  });

  it('answers a stubbed command in place of its handler until it is unstubbed', async () => {
    // The main page reads the status itself as it starts, on a loaded machine also while this
    // test runs: this test's calls carry an argument of their own (the command reads none), and
    // only those are counted.
    const mine = 'stubbed-command-test';
    const call = () =>
      main.evaluate(
        (tag) =>
          window.__voxellaIpc.invoke('get_app_status', { e2eCall: tag }).then(
            (v) => ({ ok: v }),
            (e) => ({ error: e.message ?? String(e) }),
          ),
        mine,
      );
    const statusCalls = async () => (await program.control('commands')).filter((c) => c.command === 'get_app_status' && c.args?.e2eCall === mine).length;
    const before = await statusCalls();
    // Whatever the command's own handler answers (the status command may not be built yet).
    const real = await call();

    await program.control('stub_command', { command: 'get_app_status', answer: { stubbed: true } });
    assert.deepEqual(await call(), { ok: { stubbed: true } });

    await program.control('stub_command', { command: 'get_app_status', answer: 7, delay_ms: 300 });
    const started = Date.now();
    assert.deepEqual(await call(), { ok: 7 });
    assert.ok(Date.now() - started >= 300, 'answered after the delay');

    await program.control('stub_command', { command: 'get_app_status', error: 'stubbed failure' });
    assert.deepEqual(await call(), { error: 'stubbed failure' });

    assert.deepEqual(await program.control('unstub_command', { command: 'get_app_status' }), { removed: true });
    assert.deepEqual(await call(), real);
    assert.equal((await statusCalls()) - before, 5, 'stubbed calls are still recorded');

    await assert.rejects(program.control('stub_command', { command: 'x', answer: 1, error: 'y' }), /exactly one/);
    await assert.rejects(program.control('stub_command', { command: 'x', answer: 1, delay_ms: 600000 }), /delay_ms/);
  });

  it('writes a screenshot at the window logical size', async () => {
    const file = await screenshot(main, 'startup', 'main');
    assert.ok(existsSync(file) && statSync(file).size > 0);
    const png = readFileSync(file);
    const w = await program.control('window', { label: 'main' });
    assert.equal(png.readUInt32BE(16), Math.round(w.logical_width));
    assert.equal(png.readUInt32BE(20), Math.round(w.logical_height));
    await assert.rejects(screenshot(main, '../up', 'x'), /plain name/);
  });
});
