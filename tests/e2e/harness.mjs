// Starts the real program with the test switch on and drives its windows in headless Chromium
// (the machine's own browser; nothing is downloaded).
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import http from 'node:http';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { it } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '../..');
// playwright-core is a dependency of the pages project.
const require = createRequire(join(repoRoot, 'ui', 'package.json'));
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.VOXELLA_CHROMIUM ?? '/usr/bin/chromium';
const BROWSER_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'];
// The bound of every wait on the program, the fake backend or a page: long enough for a loaded
// 2-core machine running the sanitizer suites beside this one. A wait that gives up says what it
// waited for.
export const WAIT_MS = 60_000;
const START_TIMEOUT_MS = WAIT_MS;

export function programPath() {
  const candidates = [process.env.VOXELLA_BIN, join(repoRoot, 'build/default/voxella')].filter(Boolean);
  const found = candidates.find((p) => existsSync(p));
  if (!found) throw new Error(`voxella not built (looked for ${candidates.join(', ')}); set VOXELLA_BIN`);
  return found;
}

// Every .jsonl file below `dir` (the telemetry files of a run's data home).
export function jsonlFiles(dir, out = []) {
  for (const entry of readdirSync(dir)) {
    const path = join(dir, entry);
    if (statSync(path).isDirectory()) jsonlFiles(path, out);
    else if (entry.endsWith('.jsonl')) out.push(path);
  }
  return out;
}

// The first file called `name` below `root` (app.db inside a run's data home, say), or null.
export function findFile(root, name) {
  for (const entry of readdirSync(root)) {
    const path = join(root, entry);
    if (statSync(path).isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    } else if (entry === name) {
      return path;
    }
  }
  return null;
}

export function tempDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// One run of the program. `dataHome` holds its data folder (the kept port among it) and its
// simulated desktop's folders, so two runs with the same one are a restart. `env` adds variables
// (the fake backend's PROXY_URL, for one). `bin` runs another copy of the program (one with no
// configs folder beside it, say); `args` are its command-line arguments.
export function programEnv(dataHome, env = {}) {
  return { ...process.env, VOXELLA_TEST_CONTROL: '1', XDG_DATA_HOME: dataHome, LOCALAPPDATA: '', ...env };
}

const ANNOUNCED = /\[page-host\] listening on 127\.0\.0\.1:(\d+)/;

export async function startProgram(dataHome, env = {}, { bin = programPath(), args = [] } = {}) {
  const proc = spawn(bin, args, {
    env: programEnv(dataHome, env),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const output = { log: '' };
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (chunk) => {
    output.log += chunk;
  });
  // The exit code, or the signal's name when one ended the program.
  const exited = new Promise((r) => proc.on('exit', (code, signal) => r(code ?? signal)));
  return attachRun(proc, output, exited, 0);
}

// The run of `proc` whose lines begin at `from` in its output: a restart replaces the process
// image in place (same process, same output), and each run announces its own port and secret.
async function attachRun(proc, output, exited, from) {
  const port = await new Promise((resolvePort, reject) => {
    let settled = false;
    const finish = (f) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      clearInterval(poll);
      f();
    };
    const timer = setTimeout(() => finish(() => reject(new Error(`program did not announce its page host within ${START_TIMEOUT_MS} ms:\n${output.log.slice(from)}`))), START_TIMEOUT_MS);
    const poll = setInterval(() => {
      const m = ANNOUNCED.exec(output.log.slice(from));
      if (m) finish(() => resolvePort(Number(m[1])));
    }, 10);
    exited.then((code) => finish(() => reject(new Error(`program exited with ${code}:\n${output.log.slice(from)}`))));
  });
  const log = output.log.slice(from);
  const announcedAt = from + ANNOUNCED.exec(log).index;
  // The run's control secret, in a file only this user can read; its place is logged before the
  // port is announced.
  const secretFile = /\[page-host\] control secret kept in (.+)\n/.exec(log)?.[1];
  if (!secretFile) throw new Error(`program did not say where its control secret is:\n${log}`);
  const controlSecret = readFileSync(secretFile, 'utf8');

  const control = async (op, body = {}) => {
    const res = await rawRequest({ port, method: 'POST', path: `/__control/${op}`, host: `127.0.0.1:${port}`, headers: { 'X-Control-Secret': controlSecret }, body: JSON.stringify(body) });
    // A refusal is plain text: report it as the program wrote it.
    if (res.status !== 200) throw new Error(`control ${op}: ${res.body}`);
    return res.body ? JSON.parse(res.body) : null;
  };
  // Every window's host carries this install's label: "<label>-<install>.localhost". The port is
  // announced before the main window exists, so its first launch URL may take a moment.
  const mainUrl = new URL(await firstLaunchUrl(control, 'main'));
  const install = mainUrl.hostname.slice('main-'.length, -'.localhost'.length);
  return {
    port,
    install,
    control,
    controlSecret,
    pid: proc.pid,
    // This run's lines (a restarted run's come after them).
    log: () => output.log.slice(from),
    // Resolves with the exit code once the program ended on its own or was stopped.
    exited,
    host: (label) => `${label}-${install}.localhost:${port}`,
    origin: (label) => `http://${label}-${install}.localhost:${port}`,
    cookieName: `voxella_session_${install}`,
    launchUrl: async (label) => (await control('launch_url', { label })).url,
    // Start-up creates some windows itself, possibly while this runs: a window that came into
    // being between the look-up and the creation is the one wanted.
    async ensureWindow(label, page, extra = {}) {
      const existing = await control('window', { label }).catch(() => null);
      if (existing) return;
      try {
        await control('create_window', { label, page, visible: false, ...extra });
      } catch (e) {
        if (!/already exists/.test(e.message)) throw e;
      }
    },
    // The run that follows a restart of this one.
    nextRun: () => attachRun(proc, output, exited, announcedAt + 1),
    async stop() {
      if (proc.exitCode === null) proc.kill('SIGTERM');
      await exited;
    },
  };
}

// A second start of the program on `dataHome` with `args`, as a user or the logon would make
// it while the first runs: resolves with its exit code and what it wrote once it ended.
export function secondStart(dataHome, args = [], env = {}) {
  return new Promise((resolveRun, reject) => {
    const proc = spawn(programPath(), args, { env: programEnv(dataHome, env), stdio: ['ignore', 'ignore', 'pipe'] });
    let log = '';
    proc.stderr.setEncoding('utf8');
    proc.stderr.on('data', (chunk) => (log += chunk));
    const timer = setTimeout(() => {
      proc.kill('SIGKILL');
      reject(new Error(`the second start did not end within ${WAIT_MS} ms:\n${log}`));
    }, WAIT_MS);
    proc.on('exit', (code) => {
      clearTimeout(timer);
      resolveRun({ code, log });
    });
  });
}

// How often `text` occurs in `log`.
export const countOf = (log, text) => log.split(text).length - 1;

export function launcherPath() {
  const candidates = [process.env.VOXELLA_FAKE_BACKEND, join(repoRoot, 'build/default/fake_backend_launcher')].filter(Boolean);
  const found = candidates.find((p) => existsSync(p));
  if (!found) throw new Error(`fake_backend_launcher not built (looked for ${candidates.join(', ')})`);
  return found;
}

// Every one of `tools` is on the PATH.
export function haveTools(...tools) {
  return tools.every((t) => {
    try {
      execFileSync('sh', ['-c', `command -v ${t}`], { stdio: 'ignore' });
      return true;
    } catch {
      return false;
    }
  });
}

// A spoken sentence (espeak-ng) made 48 kHz stereo by sox, as a microphone would deliver it.
export function speechWav(dir, sentence = 'the weather is fine today') {
  const spoken = join(dir, 'spoken.wav');
  const wav = join(dir, 'speech48.wav');
  execFileSync('espeak-ng', ['-w', spoken, sentence]);
  execFileSync('sox', [spoken, '-r', '48000', '-c', '2', '-b', '16', '-e', 'signed-integer', wav]);
  return wav;
}

// The fake backend answering one streamed dictation with `transcript` (after the client's finish)
// and the rewrite prewarm; `tag` names its request id and provider.
export async function startDictationBackend(dir, transcript, tag) {
  const script = join(dir, 'backend.json');
  writeFileSync(
    script,
    JSON.stringify({
      ws: [
        {
          path: '/api/asr/stream',
          connections: [
            [
              { kind: 'text', data: JSON.stringify({ type: 'ready', request_id: `req-${tag}` }) },
              { kind: 'wait_finish' },
              { kind: 'text', data: JSON.stringify({ type: 'final', text: transcript, provider: `prov-${tag}` }) },
            ],
          ],
        },
      ],
      http: [{ method: 'POST', path: '/api/rewrite/prewarm', responses: [{ status: 200, body: '{}' }] }],
    }),
  );
  return startFakeBackend(script);
}

// The fake backend program serving the JSON script at `scriptPath`; `get` reads its records back.
// With `https` (a file path) it serves over TLS and writes its test CA there first, for the
// program to trust; `get` and `route` then speak TLS too, trusting that CA.
export async function startFakeBackend(scriptPath, { https } = {}) {
  const args = https ? ['--https', https, scriptPath] : [scriptPath];
  const proc = spawn(launcherPath(), args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (c) => (err += c));
  const baseUrl = await new Promise((resolveUrl, reject) => {
    const timer = setTimeout(() => reject(new Error(`fake backend did not announce its address within ${START_TIMEOUT_MS} ms:\n${err}`)), START_TIMEOUT_MS);
    proc.stdout.setEncoding('utf8');
    proc.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /^listening (\S+)$/m.exec(out);
      if (m) {
        clearTimeout(timer);
        resolveUrl(m[1]);
      }
    });
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`fake backend exited with ${code}:\n${err}`));
    });
  });
  proc.removeAllListeners('exit');
  const exited = new Promise((r) => proc.on('exit', r));
  const port = Number(new URL(baseUrl).port);
  const tls = https ? { ca: readFileSync(https) } : null;
  return {
    baseUrl,
    async get(path) {
      return new Promise((resolveRes, reject) => {
        (tls ? https : http)
          .get({ host: '127.0.0.1', port, path, agent: false, ...tls }, (res) => {
            const chunks = [];
            res.on('data', (c) => chunks.push(c));
            res.on('end', () => resolveRes(Buffer.concat(chunks)));
          })
          .on('error', reject);
      });
    },
    // Replaces a route's answers while the backend runs (its control route /__fake/route).
    async route(method, path, responses) {
      const res = await rawRequest({ port, method: 'POST', path: '/__fake/route', host: `127.0.0.1:${port}`, body: JSON.stringify({ method, path, responses }), tls });
      if (res.status !== 200) throw new Error(`fake backend route ${method} ${path}: ${res.body}`);
    },
    // Serves the file at `file` on GET `path` in two halves held apart at `gate` until
    // release(gate); streamed, so the client learns no length.
    async routeHeld(path, file, gate) {
      const bytes = readFileSync(file).toString('hex');
      const half = Math.floor(bytes.length / 4) * 2;
      await this.route('GET', path, [
        { status: 200, stream: [{ kind: 'write', hex: bytes.slice(0, half) }, { kind: 'hold', gate }, { kind: 'write', hex: bytes.slice(half) }] },
      ]);
    },
    // Lets a response stream held at `gate` go on (its control route /__fake/release).
    async release(gate) {
      const res = await rawRequest({ port, method: 'POST', path: '/__fake/release', host: `127.0.0.1:${port}`, body: JSON.stringify({ gate }), tls });
      if (res.status !== 200) throw new Error(`fake backend release ${gate}: ${res.body}`);
    },
    async stop() {
      proc.stdin.end();
      await exited;
    },
  };
}

// A package of `content` signed for `version` with a key made here by the minisign tool, as a
// release ships one: its path, the signature a release manifest carries and the public key a
// program must trust to take it (both base64 of the tool's files).
export function signedPackage(dir, version, content) {
  const pub = join(dir, 'key.pub');
  const sec = join(dir, 'key.sec');
  const pkg = join(dir, 'setup.exe');
  writeFileSync(pkg, content);
  execFileSync('minisign', ['-G', '-W', '-p', pub, '-s', sec], { stdio: 'ignore' });
  execFileSync('minisign', ['-S', '-s', sec, '-m', pkg, '-t', `version:${version}`], { stdio: 'ignore' });
  return { pkg, signature: readFileSync(`${pkg}.minisig`).toString('base64'), publicKey: readFileSync(pub).toString('base64') };
}

async function firstLaunchUrl(control, label) {
  const until = Date.now() + START_TIMEOUT_MS;
  for (;;) {
    try {
      return (await control('launch_url', { label })).url;
    } catch (e) {
      if (Date.now() > until) throw new Error(`no launch URL for the ${label} window within ${START_TIMEOUT_MS} ms: ${e.message}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

// An HTTP request to the program, with whatever headers a test wants to forge.
// With `tls` ({ca}) it goes over TLS trusting that CA.
export function rawRequest({ port, method = 'GET', path = '/', host, headers = {}, body, tls }) {
  return new Promise((resolveRes, reject) => {
    const req = (tls ? https : http).request({ host: '127.0.0.1', port, method, path, headers: { Host: host, ...headers }, agent: false, ...tls }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (data += c));
      res.on('end', () => resolveRes({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// A WebSocket upgrade to the bridge with forged headers: the status the program answered with
// (101 when it accepted).
export function bridgeHandshake({ port, host, origin, cookie }) {
  return new Promise((resolveStatus, reject) => {
    const headers = {
      Host: host,
      Connection: 'Upgrade',
      Upgrade: 'websocket',
      'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
    };
    if (origin) headers.Origin = origin;
    if (cookie) headers.Cookie = cookie;
    const req = http.request({ host: '127.0.0.1', port, path: '/__ipc', headers, agent: false });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolveStatus(res.statusCode);
    });
    req.on('response', (res) => {
      res.resume();
      resolveStatus(res.statusCode);
    });
    req.on('error', reject);
    req.end();
  });
}

// `contextOptions` are the browser context's own (its locale, for one).
export async function launchBrowser(userDataDir, contextOptions = {}) {
  if (userDataDir) {
    return chromium.launchPersistentContext(userDataDir, { executablePath: CHROMIUM, headless: true, args: BROWSER_ARGS, ...contextOptions });
  }
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: BROWSER_ARGS });
  const context = await browser.newContext(contextOptions);
  const close = context.close.bind(context);
  context.close = async () => {
    await close();
    await browser.close();
  };
  return context;
}

// The program window each page opened by openWindow shows.
const pageWindows = new WeakMap();

// Opens the window's launch URL in a new tab and waits until its page has booted.
export async function openWindow(context, program, label) {
  const page = await context.newPage();
  pageWindows.set(page, { program, label });
  await page.goto(await program.launchUrl(label));
  await waitInPage(
    page,
    `the ${label} page to boot`,
    (name) => (document.getElementById('app') ?? document.getElementById(name))?.dataset.ready === 'program',
    label,
  );
  return page;
}

// Collects what the pages of `context` report as faults: console errors (Chromium's refusals of
// a blocked resource or script are console errors too), uncaught exceptions, and every
// content-security-policy violation, heard in the page before its own scripts run. Call it
// before opening pages; `of(origin)` lists one window's faults as readable lines.
export async function watchPageFaults(context) {
  const faults = [];
  const add = (page, kind, text) => {
    let origin = '';
    try {
      origin = new URL(page?.url() ?? '').origin;
    } catch {}
    faults.push({ origin, line: `${kind}: ${text}` });
  };
  await context.exposeBinding('__voxellaPolicyViolation', ({ page }, v) =>
    add(page, 'content-security-policy', `${v.directive} refused ${v.blocked || '(inline)'} at ${v.source}:${v.line}`),
  );
  await context.addInitScript(() => {
    document.addEventListener(
      'securitypolicyviolation',
      (e) => window.__voxellaPolicyViolation({ directive: e.effectiveDirective, blocked: e.blockedURI, source: e.sourceFile, line: e.lineNumber }),
      { capture: true },
    );
  });
  context.on('console', (m) => {
    if (m.type() === 'error') add(m.page(), 'console error', `${m.text()} (${m.location().url}:${m.location().lineNumber})`);
  });
  context.on('weberror', (e) => add(e.page(), 'uncaught', e.error().message));
  return { of: (origin) => faults.filter((f) => f.origin === origin).map((f) => f.line), all: () => faults.map((f) => `${f.origin} ${f.line}`) };
}

// Keeps every console message and uncaught error of the pages of `context`, each as
// "[label] type: text" (the window's label for a page opened by openWindow), in `messages`,
// which it returns.
export function watchConsole(context, messages = []) {
  const label = (page) => (page && pageWindows.get(page)?.label) ?? page?.url() ?? '?';
  context.on('console', (m) => messages.push(`[${label(m.page())}] ${m.type()}: ${m.text()}`));
  context.on('weberror', (e) => messages.push(`[${label(e.page())}] uncaught: ${e.error().message}`));
  return messages;
}

// Writes a PNG of a page opened by openWindow, sized to its window's logical size, to
// build/<preset>/screenshots/<area>/<name>.png (beside the program run); returns the file.
export async function screenshot(page, area, name) {
  const shown = pageWindows.get(page);
  if (!shown) throw new Error('screenshot: the page was not opened with openWindow');
  for (const part of [area, name]) {
    if (!/^[A-Za-z0-9_-]+$/.test(part)) throw new Error(`screenshot: "${part}" is not a plain name (letters, digits, - and _)`);
  }
  const w = await shown.program.control('window', { label: shown.label });
  await page.setViewportSize({ width: Math.round(w.logical_width), height: Math.round(w.logical_height) });
  const dir = join(dirname(programPath()), 'screenshots', area);
  mkdirSync(dir, { recursive: true });
  const file = join(dir, `${name}.png`);
  // A starved renderer on a loaded 2-core machine can take long to hand over a frame.
  try {
    await page.screenshot({ path: file, timeout: WAIT_MS });
  } catch (e) {
    e.message = `screenshot ${area}/${name} of window ${shown.label}: ${e.message}`;
    throw e;
  }
  return file;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `check` (in the test) until it answers something truthy, which it resolves with; gives
// up after `limit` ms, saying what it waited for and, with `detail`, what that tells then (the
// events seen so far, say).
export async function until(what, check, { limit = WAIT_MS, detail } = {}) {
  const end = Date.now() + limit;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out after ${limit} ms waiting for ${what}${detail ? `: ${await detail()}` : ''}`);
    await sleep(20);
  }
}

// Waits, within the harness bound, until `fn` (run in the page, given `arg`) is truthy.
export async function waitInPage(page, what, fn, arg) {
  try {
    return await page.waitForFunction(fn, arg, { timeout: WAIT_MS });
  } catch (e) {
    throw new Error(`timed out after ${WAIT_MS} ms waiting for ${what}: ${e.message}`);
  }
}

// Loads `wav` for the run's next recording. Start-up installs the test microphone a moment after
// the control endpoint answers: its "not ready yet" is waited out within the bound.
export async function loadWav(program, wav) {
  await until('the test microphone', () =>
    program.control('load_wav', { path: wav }).then(
      () => true,
      (e) => {
        if (!/not ready yet/.test(e.message)) throw e;
        return false;
      },
    ),
  );
}

// Fake backend routes of an account service offering every sign-in method whose WeChat sign-in
// starts a flow showing `authorizeUrl` and then stays pending (`tag` names the flow).
export function wechatPendingRoutes(authorizeUrl, tag) {
  const later = Math.floor(Date.now() / 1000) + 3600;
  const answer = (status, body) => ({ status, body: JSON.stringify(body) });
  return [
    { method: 'GET', path: '/api/auth/capabilities', responses: [answer(200, { password: true, wechat: true, phone_otp: true })] },
    {
      method: 'POST',
      path: '/api/auth/wechat/start',
      responses: [answer(201, { ok: true, flow_id: `flow-${tag}`, poll_secret: `PS-${tag}`, authorize_url: authorizeUrl, expires_at: later, poll_interval_ms: 1000 })],
    },
    { method: 'POST', path: '/api/auth/wechat/poll', responses: [answer(202, { ok: true, status: 'pending', expires_at: later, poll_interval_ms: 1000 })] },
  ];
}

// Waits until the main window's page shows the full-window sign-in (the start gate's, with
// nobody signed in) offering the service's methods (the WeChat button shows once they are).
export async function waitForFullWindowSignin(page) {
  await waitInPage(page, 'the full-window sign-in chooser', () => {
    const o = document.getElementById('signin-overlay');
    return o && !o.hidden && o.classList.contains('signin-overlay--big') && !document.getElementById('signin-wechat-btn').hidden;
  });
}

// One dictation on a running program as a user in toggle mode makes it: the right Alt key (the
// default speak binding) tapped before and after `wav` plays. Resolves with the events of that
// dictation (without the level events) once `done(events)` holds: by default once it is idle and
// its trace is saved. The recorder is cleared first, so a long run does not grow it, unless
// `keep` (a caller that reads events arriving after the dictation ended).
export const VK_SPEAK = 0xa5;
const traceSaved = (events) => {
  const idle = events.findIndex((e) => e.event === 'task_state_changed' && e.payload.state === 'idle');
  return idle >= 0 && events.slice(idle).some((e) => e.event === 'debug_trace_updated');
};
export async function dictateOnce(program, wav, speakMs, { keep = false, done = traceSaved } = {}) {
  const all = async () => (await program.control('events')).filter((e) => e.event !== 'capsule_audio_level');
  let from = 0;
  if (keep) from = (await all()).length;
  else await program.control('clear_events');
  const events = async () => (await all()).slice(from);
  await loadWav(program, wav);
  await program.control('key', { vk: VK_SPEAK });
  await until('the recording state', async () =>
    (await events()).some((e) => e.event === 'task_state_changed' && e.payload.state === 'recording'),
  );
  await sleep(speakMs);
  await program.control('key', { vk: VK_SPEAK });
  return until('a finished dictation', async () => {
    const seen = await events();
    return done(seen) && seen;
  });
}

// The length of a WAV file in milliseconds.
export function wavMs(file) {
  return 1000 * Number(execFileSync('soxi', ['-D', file], { encoding: 'utf8' }).trim());
}

// Makes a data home whose settings keep history texts: a first run creates app.db, then the
// switch goes in as the preference store writes it. Returns app.db's path.
export async function homeKeepingHistoryText(home, env) {
  const first = await startProgram(home, env);
  await first.stop();
  const db = findFile(home, 'app.db');
  if (!db) throw new Error('no app.db after a first run');
  execFileSync('sqlite3', [
    db,
    "INSERT INTO settings (key, value_json, updated_at) VALUES ('save_history_text_enabled', 'true', datetime('now')) " +
      "ON CONFLICT(key) DO UPDATE SET value_json = 'true', updated_at = datetime('now')",
  ]);
  return db;
}

// Signs a user in on the main window `page` (opened by openWindow) and marks the onboarding done,
// so that the window starts on its shell rather than behind the full-window sign-in or the
// onboarding: a stored session as a sign-in leaves it (`user` adds to or replaces its user's
// fields), then a reload. With no account service to refresh it the page keeps the stored user.
// Resolves once the restored session has settled (the voice gate is marked signed in) and the
// start gate has decided, with the shell drawn and neither overlay shown. The gate decides once
// its login-item question is answered (the update checks ask the same): both questions are
// waited for, and one more round trip on the same bridge lets the gate's answer arrive first, so
// an overlay it opens is still seen. Counting starts as the reload commits, before the new page
// runs.
export async function signInAndOnboard(page, program, { user } = {}) {
  const invoke = (command, args) => page.evaluate(([c, a]) => window.__voxellaIpc.invoke(c, a), [command, args]);
  const session = {
    accessToken: 'AT-E2E-SIGNED-IN',
    refreshToken: 'RT-E2E-SIGNED-IN',
    expiresAt: Date.now() + 3_600_000,
    user: { id: 'e2e-signed-in-user', region: 'cn', plan: 'free', loginMethod: 'phone', displayName: '138****0000', avatarAvailable: false, avatarVersion: 0, ...user },
  };
  await invoke('store_auth_value', { region: 'cn', name: 'cn-session', value: JSON.stringify(session) });
  await invoke('update_preference', { key: 'onboarding_completed', value: 'true' });
  // The reloaded page's calls are the ones after a marker this page sends just before the reload
  // (counting after the reload would miss a quick page's first calls).
  const marker = `reload-${process.pid}-${Date.now()}-${Math.random()}`;
  await invoke('__test_echo', { text: marker });
  const sinceReload = async () => {
    const all = (await program.control('commands')).filter((c) => c.window === 'main');
    const at = all.findIndex((c) => c.command === '__test_echo' && c.args?.text === marker);
    return at < 0 ? [] : all.slice(at + 1);
  };
  const settled = (calls) => calls.findIndex((c) => c.command === 'mark_voice_gate_ready' && c.args?.authed === true);
  await page.reload({ waitUntil: 'commit' });
  await until('the main window to settle its restored session', async () => settled(await sinceReload()) >= 0, {
    detail: async () => JSON.stringify((await sinceReload()).filter((c) => c.command === 'mark_voice_gate_ready')),
  });
  // The start gate and the update checks each ask whether this is a login start, once per load; one
  // more call on the same connection answers after the gate has had its answer and decided.
  await until('the start gate of the reloaded page', async () => (await sinceReload()).filter((c) => c.command === 'is_login_item_launch').length >= 2);
  await invoke('is_dev_mode');
  await waitInPage(page, 'the signed-in shell with no overlay in front', () => {
    const shown = (id) => document.getElementById(id)?.hidden === false;
    return (
      document.getElementById('app')?.dataset.shell === 'rendered' &&
      document.getElementById('open-account-menu')?.dataset.signedIn === 'true' &&
      !shown('signin-overlay') &&
      !shown('onboarding-overlay')
    );
  });
}

// The named steps of one long scenario, each an `it` of the calling describe, run in order. A
// failing step reports its name, the program's tagged lines written while it ran (`log` reads the
// whole output) and the pages' console messages since it began (`messages`, as watchConsole keeps
// them); the steps after it are skipped, since each builds on the one before.
export function scenarioSteps({ log, messages }) {
  let failed = null;
  return (name, fn, options = {}) =>
    it(name, options, async (t) => {
      if (failed) return t.skip(`step "${failed}" failed`);
      const logFrom = log().length;
      const consoleFrom = messages.length;
      try {
        await fn(t);
      } catch (e) {
        failed = name;
        const tagged = log().slice(logFrom).split('\n').filter((l) => l.startsWith('['));
        e.message =
          `step "${name}" failed: ${e.message}\n` +
          `--- program lines during the step (${tagged.length}) ---\n${tagged.join('\n')}\n` +
          `--- page console during the step (${messages.length - consoleFrom}) ---\n${messages.slice(consoleFrom).join('\n')}`;
        throw e;
      }
    });
}
