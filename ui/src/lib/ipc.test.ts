import { describe, expect, it, vi } from 'vitest';

import { BRIDGE_CLOSED_TEXT, Bridge, Channel, IpcError, OUTSIDE_PROGRAM_TEXT, type SocketLike, isInsideProgram } from './ipc';

// A socket the test opens, answers and closes by hand.
class FakeSocket implements SocketLike {
  readyState = 0;
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  sent: Record<string, unknown>[] = [];
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {
    this.readyState = 3;
    this.onclose?.(null);
  }
  open() {
    this.readyState = 1;
    this.onopen?.(null);
  }
  push(frame: unknown) {
    this.onmessage?.({ data: typeof frame === 'string' ? frame : JSON.stringify(frame) });
  }
}

function setup() {
  const sockets: FakeSocket[] = [];
  const bridge = new Bridge('ws://main.localhost:4310/__ipc', () => {
    const s = new FakeSocket();
    sockets.push(s);
    return s;
  });
  return { bridge, sockets };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('isInsideProgram', () => {
  it.each([
    [{ protocol: 'http:', hostname: 'main.localhost', port: '4310' }, true],
    [{ protocol: 'http:', hostname: 'tray-popup.localhost', port: '4310' }, true],
    [{ protocol: 'http:', hostname: 'localhost', port: '5173' }, false],
    [{ protocol: 'https:', hostname: 'main.localhost', port: '4310' }, false],
    [{ protocol: 'http:', hostname: 'main.localhost', port: '' }, false],
    [{ protocol: 'http:', hostname: 'evil.example', port: '4310' }, false],
    [{ protocol: 'file:', hostname: '', port: '' }, false],
  ])('%o → %s', (loc, inside) => {
    expect(isInsideProgram(loc)).toBe(inside);
  });
});

describe('Bridge', () => {
  it('matches answers to their calls by id, in any order', async () => {
    const { bridge, sockets } = setup();
    const a = bridge.invoke('get_preferences');
    const b = bridge.invoke('update_preference', { key: 'theme', value: 'dark' });
    sockets[0].open();
    await flush();
    expect(sockets).toHaveLength(1);
    expect(sockets[0].sent).toEqual([
      { kind: 'invoke', id: 1, cmd: 'get_preferences', args: {} },
      { kind: 'invoke', id: 2, cmd: 'update_preference', args: { key: 'theme', value: 'dark' } },
    ]);
    sockets[0].push({ kind: 'answer', id: 2, ok: false, error: 'Command x not allowed by ACL' });
    sockets[0].push({ kind: 'answer', id: 1, ok: true, value: { theme: 'light' } });
    await expect(a).resolves.toEqual({ theme: 'light' });
    await expect(b).rejects.toEqual(new IpcError('Command x not allowed by ACL'));
  });

  it('passes a channel as its id and hands it its messages in the order the program numbered them', async () => {
    const { bridge, sockets } = setup();
    const heard: unknown[] = [];
    const channel = new Channel<unknown>((m) => heard.push(m), bridge);
    const other = new Channel<unknown>(() => heard.push('wrong channel'), bridge);
    const call = bridge.invoke('plugin:updater|download_and_install', { rid: 1, onEvent: channel });
    sockets[0].open();
    await flush();
    expect(sockets[0].sent).toEqual([
      { kind: 'invoke', id: 1, cmd: 'plugin:updater|download_and_install', args: { rid: 1, onEvent: { __channel: channel.id } } },
    ]);
    expect(other.id).not.toBe(channel.id);
    sockets[0].push({ kind: 'channel', id: channel.id, index: 1, message: { event: 'Progress' } });
    sockets[0].push({ kind: 'channel', id: channel.id, index: 0, message: { event: 'Started' } });
    sockets[0].push({ kind: 'channel', id: 999, index: 0, message: 'nobody' });
    sockets[0].push({ kind: 'channel', id: channel.id, index: 2, message: { event: 'Finished' } });
    sockets[0].push({ kind: 'answer', id: 1, ok: true, value: null });
    await expect(call).resolves.toBeNull();
    expect(heard).toEqual([{ event: 'Started' }, { event: 'Progress' }, { event: 'Finished' }]);
  });

  it('rejects calls in flight when the connection drops and reconnects on the next call', async () => {
    const { bridge, sockets } = setup();
    const call = bridge.invoke('slow');
    sockets[0].open();
    await flush();
    sockets[0].close();
    await expect(call).rejects.toThrow(BRIDGE_CLOSED_TEXT);
    const again = bridge.invoke('slow');
    await flush();
    expect(sockets).toHaveLength(2);
    sockets[1].open();
    await flush();
    sockets[1].push({ kind: 'answer', id: 2, ok: true, value: null });
    await expect(again).resolves.toBeNull();
  });

  it('delivers events to their listeners until unlistened, and survives a throwing handler', async () => {
    const { bridge, sockets } = setup();
    const seen: unknown[] = [];
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const pending = bridge.listen('task_state_changed', (e) => seen.push([e.payload, e.source]));
    const throwing = bridge.listen('task_state_changed', () => {
      throw new Error('page bug');
    });
    sockets[0].open();
    const unlisten = await pending;
    await throwing;
    sockets[0].push({ kind: 'event', event: 'task_state_changed', payload: { state: 'recording' }, source: null });
    sockets[0].push({ kind: 'event', event: 'other', payload: 1, source: 'main' });
    sockets[0].push('not json');
    unlisten();
    sockets[0].push({ kind: 'event', event: 'task_state_changed', payload: { state: 'idle' }, source: 'capsule' });
    expect(seen).toEqual([[{ state: 'recording' }, null]]);
    // The throwing handler stays registered and fails on both events; the other one kept hearing.
    expect(errors).toHaveBeenCalledTimes(2);
    errors.mockRestore();
  });

  it("hands the window's moves to their listener as positions until unlistened", async () => {
    const { bridge, sockets } = setup();
    const moves: unknown[] = [];
    const pending = bridge.onWindowMoved((p) => moves.push(p));
    sockets[0].open();
    const unlisten = await pending;
    sockets[0].push({ kind: 'event', event: 'window_moved', payload: { x: -8, y: 40 }, source: null });
    sockets[0].push({ kind: 'event', event: 'window_resized', payload: { x: 1, y: 1 }, source: null });
    unlisten();
    sockets[0].push({ kind: 'event', event: 'window_moved', payload: { x: 0, y: 0 }, source: null });
    expect(moves).toEqual([{ x: -8, y: 40 }]);
  });

  it('loads the page again when the program asks, and only then', async () => {
    const reload = vi.fn();
    const sockets: FakeSocket[] = [];
    const bridge = new Bridge(
      'ws://tray-popup.localhost:4310/__ipc',
      () => {
        const s = new FakeSocket();
        sockets.push(s);
        return s;
      },
      reload,
    );
    const listening = bridge.listen('reload', () => {});
    sockets[0].open();
    await listening;
    sockets[0].push({ kind: 'event', event: 'reload', payload: null, source: null });
    sockets[0].push({ kind: 'Reload' });
    expect(reload).not.toHaveBeenCalled();
    sockets[0].push({ kind: 'reload' });
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it('sends emits as event-plugin calls and rejects a refused one', async () => {
    const { bridge, sockets } = setup();
    const toAll = bridge.emit('agent_card_visibility', { visible: true });
    const toOne = bridge.emitTo('capsule', 'ping');
    sockets[0].open();
    await flush();
    expect(sockets[0].sent).toEqual([
      { kind: 'invoke', id: 1, cmd: 'plugin:event|emit', args: { event: 'agent_card_visibility', payload: { visible: true } } },
      { kind: 'invoke', id: 2, cmd: 'plugin:event|emit_to', args: { target: 'capsule', event: 'ping', payload: null } },
    ]);
    sockets[0].push({ kind: 'answer', id: 1, ok: true, value: null });
    sockets[0].push({ kind: 'answer', id: 2, ok: false, error: 'Command plugin:event|emit_to not allowed by ACL' });
    await expect(toAll).resolves.toBeUndefined();
    await expect(toOne).rejects.toThrow('Command plugin:event|emit_to not allowed by ACL');
  });

  it('refuses everything outside the program without opening a socket', async () => {
    const factory = vi.fn();
    const bridge = new Bridge(null, factory);
    await expect(bridge.invoke('get_preferences')).rejects.toThrow(OUTSIDE_PROGRAM_TEXT);
    await expect(bridge.listen('x', () => {})).rejects.toThrow(OUTSIDE_PROGRAM_TEXT);
    await expect(bridge.emit('x')).rejects.toThrow(OUTSIDE_PROGRAM_TEXT);
    expect(factory).not.toHaveBeenCalled();
  });
});
