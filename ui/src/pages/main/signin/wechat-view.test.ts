// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { WindowPosition } from '../../../lib/ipc';
import { WechatSigninError } from '../account/auth-errors';
import { createWechatView, type WechatViewHost } from './wechat-view';

// The main window's moves, as the program would send them to this page.
const moves = vi.hoisted(() => ({
  handlers: [] as Array<(p: WindowPosition) => void>,
  unlistened: 0,
  failNext: false,
  gate: null as Promise<void> | null,
}));
vi.mock('../../../lib/ipc', () => ({
  invoke: () => Promise.reject(new Error('the test passes its own invoke')),
  onWindowMoved: async (handler: (p: WindowPosition) => void) => {
    if (moves.failNext) {
      moves.failNext = false;
      throw new Error('the bridge to the program closed');
    }
    if (moves.gate) await moves.gate;
    moves.handlers.push(handler);
    return () => {
      moves.unlistened += 1;
      moves.handlers = moves.handlers.filter((h) => h !== handler);
    };
  },
}));

const QR =
  'https://open.weixin.qq.com/connect/qrconnect?appid=wx1&redirect_uri=https%3A%2F%2Fkestrelfin.cn%2Fapi%2Fauth%2Fwechat%2Fcallback&response_type=code&scope=snsapi_login&state=s1#wechat_redirect';
const QR2 = QR.replace('state=s1', 'state=s2');

let frames: FrameRequestCallback[] = [];
const flush = () => new Promise((r) => setTimeout(r, 0));
// Runs the frames asked for so far, and those they ask for in turn.
async function runFrames(): Promise<void> {
  for (let round = 0; round < 10; round += 1) {
    await flush();
    if (frames.length === 0) return;
    const now = frames;
    frames = [];
    for (const f of now) f(0);
  }
}
const move = (x = 10, y = 20) => {
  for (const h of [...moves.handlers]) h({ x, y });
};

// The program's side: every call logged; a command can be held or made to fail.
function fakeProgram() {
  const log: Array<{ command: string; args?: Record<string, unknown> }> = [];
  const held = new Map<string, Array<() => void>>();
  const failing = new Set<string>();
  const invoke = async <T,>(command: string, args?: Record<string, unknown>): Promise<T> => {
    log.push({ command, args });
    if (held.has(command)) await new Promise<void>((r) => held.get(command)!.push(r));
    if (failing.has(command)) throw new Error(`${command} failed`);
    return true as T;
  };
  return {
    invoke,
    log,
    commands: (name?: string) => log.filter((c) => !name || c.command === name),
    hold: (command: string) => held.set(command, []),
    release: (command: string) => {
      const waiting = held.get(command) ?? [];
      held.delete(command);
      for (const r of waiting) r();
    },
    fail: (command: string) => failing.add(command),
  };
}

// The overlay as the view sees it: the address on screen, whether the flow is open, the slot.
function fakeHost(size = { width: 360, height: 420 }) {
  const slot = document.createElement('div');
  slot.id = 'signin-wechat-native-slot';
  let box = { left: 40.5, top: 96, ...size };
  slot.getBoundingClientRect = () => ({ ...box, x: box.left, y: box.top, right: 0, bottom: 0, toJSON: () => ({}) }) as DOMRect;
  const state = { address: null as string | null, open: true, slot: slot as HTMLElement | null, renders: 0 };
  const host: WechatViewHost = {
    addressOnScreen: () => state.address,
    setAddressOnScreen: (a) => {
      state.address = a;
      state.renders += 1;
    },
    flowOpen: () => state.open,
    slot: () => state.slot,
  };
  return { host, state, resize: (next: Partial<typeof box>) => (box = { ...box, ...next }) };
}

// Runs the frames an open waits for; its outcome is still the caller's to read.
async function settle<T>(p: Promise<T>): Promise<T> {
  p.catch(() => undefined);
  await runFrames();
  return p;
}

const kindOf = (p: Promise<unknown>) => p.then(() => 'resolved', (e) => (e instanceof WechatSigninError ? e.kind : String(e)));

beforeEach(() => {
  frames = [];
  moves.handlers = [];
  moves.unlistened = 0;
  moves.failNext = false;
  moves.gate = null;
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
});
afterEach(() => vi.unstubAllGlobals());

describe('opening the WeChat view', () => {
  it('refuses an address that is not WeChat’s QR-connect page before anything shows', async () => {
    const bad = [
      QR.replace('https:', 'http:'),
      QR.replace('qq.com/', 'qq.com:8443/'),
      QR.replace('https://', 'https://me:pw@'),
      QR.replace('https://', 'https://me@'),
      QR.replace('/connect/qrconnect', '/connect/oauth2'),
      QR.replace('open.weixin.qq.com', 'open.weixin.qq.com.evil.example'),
      'not an address',
    ];
    for (const url of bad) {
      const program = fakeProgram();
      const { host, state } = fakeHost();
      const view = createWechatView(host, { invoke: program.invoke });
      expect(await kindOf(settle(view.open(url, {}))), url).toBe('invalid_response');
      expect(program.log, url).toEqual([]);
      expect(state.address, url).toBeNull();
    }
  });

  it('shows the address, waits two frames, then opens the view over the slot as measured', async () => {
    const program = fakeProgram();
    const { host, state } = fakeHost();
    const view = createWechatView(host, { invoke: program.invoke });
    const opening = view.open(QR, {});
    expect(state.address).toBe(QR);
    expect(state.renders).toBe(1);
    await flush();
    frames.shift()!(0);
    await flush();
    expect(program.log).toEqual([]);
    await settle(opening);
    expect(program.log).toEqual([
      { command: 'open_wechat_auth_window', args: { url: QR, x: 40.5, y: 96, width: 360, height: 420 } },
    ]);
    expect(moves.handlers).toHaveLength(1);
  });

  it('fails with open_failed and closes the view when the slot is missing or too small', async () => {
    const cases = [
      { what: 'no slot', size: null },
      { what: '319 wide', size: { width: 319, height: 300 } },
      { what: '299 high', size: { width: 320, height: 299.5 } },
      { what: 'just big enough', size: { width: 320, height: 300 } },
    ];
    for (const c of cases) {
      const program = fakeProgram();
      const { host, state } = fakeHost(c.size ?? undefined);
      if (!c.size) state.slot = null;
      const view = createWechatView(host, { invoke: program.invoke });
      const fits = c.size && c.size.width >= 320 && c.size.height >= 300;
      expect(await kindOf(settle(view.open(QR, {}))), c.what).toBe(fits ? 'resolved' : 'open_failed');
      expect(program.log.map((l) => l.command), c.what).toEqual(fits ? ['open_wechat_auth_window'] : ['close_wechat_auth_window']);
      expect(state.address, c.what).toBe(fits ? QR : null);
    }
  });

  it('forgets the address, stops and closes when opening or subscribing fails', async () => {
    for (const failing of ['open', 'subscribe'] as const) {
      const program = fakeProgram();
      const { host, state } = fakeHost();
      if (failing === 'open') program.fail('open_wechat_auth_window');
      else moves.failNext = true;
      program.fail('close_wechat_auth_window');
      const view = createWechatView(host, { invoke: program.invoke });
      expect(await kindOf(settle(view.open(QR, {}))), failing).toBe('open_failed');
      expect(state.address, failing).toBeNull();
      expect(state.renders, failing).toBe(2);
      expect(program.log.map((l) => l.command), failing).toEqual(['open_wechat_auth_window', 'close_wechat_auth_window']);
      move();
      await runFrames();
      expect(program.commands('position_wechat_auth_window'), failing).toEqual([]);
    }
  });

  it('closes the view and follows nothing when the flow was cancelled while it opened', async () => {
    const cases = [
      { what: 'aborted', cancel: (c: AbortController) => c.abort() },
      { what: 'flow no longer open', cancel: (_: AbortController, s: { open: boolean }) => (s.open = false) },
      { what: 'another address', cancel: (_: AbortController, s: { address: string | null }) => (s.address = QR2) },
    ];
    for (const c of cases) {
      const program = fakeProgram();
      const { host, state } = fakeHost();
      program.hold('open_wechat_auth_window');
      const cancel = new AbortController();
      const view = createWechatView(host, { invoke: program.invoke });
      const opening = view.open(QR, { signal: cancel.signal });
      await runFrames();
      c.cancel(cancel, state);
      program.release('open_wechat_auth_window');
      await opening;
      expect(program.log.map((l) => l.command), c.what).toEqual(['open_wechat_auth_window', 'close_wechat_auth_window']);
      expect(moves.handlers, c.what).toEqual([]);
      move();
      await runFrames();
      expect(program.commands('position_wechat_auth_window'), c.what).toEqual([]);
    }
  });

  it('leaves the view to a newer open when an older one finishes late', async () => {
    const program = fakeProgram();
    const { host } = fakeHost();
    const view = createWechatView(host, { invoke: program.invoke });
    program.hold('open_wechat_auth_window');
    const first = view.open(QR, {});
    await runFrames();
    const closing = view.close();
    const second = view.open(QR2, {});
    await runFrames();
    program.release('open_wechat_auth_window');
    await Promise.all([first, second, closing]);
    expect(program.log.map((l) => [l.command, l.args?.url])).toEqual([
      ['open_wechat_auth_window', QR],
      ['close_wechat_auth_window', undefined],
      ['open_wechat_auth_window', QR2],
    ]);
    expect(moves.handlers).toHaveLength(1);
  });
});

describe('following the main window', () => {
  async function opened(size?: { width: number; height: number }) {
    const program = fakeProgram();
    const fake = fakeHost(size);
    const view = createWechatView(fake.host, { invoke: program.invoke });
    await settle(view.open(QR, {}));
    return { program, view, ...fake };
  }

  it('places the view again on the next frame, one call in flight and at most one more after it', async () => {
    const { program } = await opened();
    program.hold('position_wechat_auth_window');
    move();
    expect(program.commands('position_wechat_auth_window')).toEqual([]);
    await runFrames();
    expect(program.commands('position_wechat_auth_window')).toHaveLength(1);
    for (let i = 0; i < 5; i += 1) {
      move(i, i);
      await runFrames();
    }
    expect(program.commands('position_wechat_auth_window')).toHaveLength(1);
    program.release('position_wechat_auth_window');
    await runFrames();
    expect(program.commands('position_wechat_auth_window')).toHaveLength(2);

    // A failed placement is ignored: the next move places the view again.
    program.fail('position_wechat_auth_window');
    move();
    await runFrames();
    move();
    await runFrames();
    expect(program.commands('position_wechat_auth_window')).toHaveLength(4);
  });

  it('keeps the rectangle measured at opening, and the next open measures again', async () => {
    const { program, view, resize } = await opened();
    resize({ left: 0, top: 0, width: 500, height: 500 });
    move();
    await runFrames();
    expect(program.commands('position_wechat_auth_window')[0].args).toEqual({ x: 40.5, y: 96, width: 360, height: 420 });
    await settle(view.open(QR2, {}));
    expect(program.commands('open_wechat_auth_window')[1].args).toEqual({ url: QR2, x: 0, y: 0, width: 500, height: 500 });
    expect(moves.handlers).toHaveLength(1);
  });

  it('stops once no address is on screen, and when the view is closed', async () => {
    const { program, state, view } = await opened();
    state.address = null;
    move();
    await runFrames();
    expect(program.commands('position_wechat_auth_window')).toEqual([]);
    expect(moves.unlistened).toBe(1);

    await settle(view.open(QR, {}));
    program.fail('close_wechat_auth_window');
    await expect(view.close()).resolves.toBeUndefined();
    expect(moves.unlistened).toBe(2);
    state.address = QR;
    move();
    await runFrames();
    expect(program.commands('position_wechat_auth_window')).toEqual([]);
    expect(program.commands('close_wechat_auth_window')).toHaveLength(1);
  });

  it('leaves nothing listening when the view is closed while the subscription is being made', async () => {
    const program = fakeProgram();
    const { host } = fakeHost();
    const view = createWechatView(host, { invoke: program.invoke });
    let subscribed!: () => void;
    moves.gate = new Promise<void>((r) => (subscribed = r));
    const opening = settle(view.open(QR, {}));
    await runFrames();
    expect(program.commands('open_wechat_auth_window')).toHaveLength(1);
    await view.close();
    subscribed();
    await opening;
    expect(moves.handlers).toEqual([]);
    expect(moves.unlistened).toBe(1);
  });
});
