// The pages' one way to reach the program: commands (invoke), events from the program and from
// other windows (listen), and events of their own (emit, emitTo). The transport is a WebSocket
// to the page host on the window's own origin; the host knows which window is calling from the
// window's cookie, so nothing here names the caller.

export type UnlistenFn = () => void;

export interface IpcEvent<T = unknown> {
  event: string;
  payload: T;
  /** Label of the window that emitted it; null when the program did. */
  source: string | null;
}

export type EventHandler<T = unknown> = (event: IpcEvent<T>) => void;

/** Where the calling window moved to: its outer top-left corner in physical screen pixels. */
export interface WindowPosition {
  x: number;
  y: number;
}

/** The program tells a window's page of the window's moves by this event; no page may send it. */
export const WINDOW_MOVED_EVENT = 'window_moved';

/** A command's refusal or failure: the program's error text. */
export class IpcError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'IpcError';
  }
}

export const OUTSIDE_PROGRAM_TEXT = 'not running inside the program';
export const BRIDGE_CLOSED_TEXT = 'the bridge to the program closed';

/** The WebSocket surface the bridge uses; the browser's own class fits it. */
export interface SocketLike {
  readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  send(data: string): void;
  close(): void;
}

export type SocketFactory = (url: string) => SocketLike;

const OPEN = 1;
const WINDOW_HOST = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.localhost$/;

/** True when the page was served by the program (an http://<label>.localhost:<port> origin). */
export function isInsideProgram(loc: Pick<Location, 'protocol' | 'hostname' | 'port'> = location): boolean {
  return loc.protocol === 'http:' && WINDOW_HOST.test(loc.hostname) && loc.port !== '';
}

/**
 * A callback a command calls back on: passed among a command's arguments, it receives the
 * command's messages in the order the program sent them.
 */
export class Channel<T = unknown> {
  /** The id the program addresses the channel by. */
  readonly id: number;
  onmessage: (message: T) => void;
  private nextIndex = 0;
  private readonly early = new Map<number, unknown>();

  constructor(onmessage: (message: T) => void = () => {}, owner: Bridge = bridge()) {
    this.onmessage = onmessage;
    this.id = owner.addChannel(this as Channel<unknown>);
  }

  /** Delivers message `index`, holding any that arrive before their turn. */
  receive(index: number, message: unknown): void {
    this.early.set(index, message);
    while (this.early.has(this.nextIndex)) {
      const next = this.early.get(this.nextIndex);
      this.early.delete(this.nextIndex);
      this.nextIndex += 1;
      try {
        this.onmessage(next as T);
      } catch (e) {
        console.error('[ipc] channel handler failed', e);
      }
    }
  }

  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
}

export class Bridge {
  private socket: SocketLike | null = null;
  private opened: Promise<void> | null = null;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly handlers = new Map<string, Set<EventHandler>>();
  private readonly channels = new Map<number, Channel<unknown>>();
  private nextChannel = 1;

  constructor(
    private readonly url: string | null,
    private readonly factory: SocketFactory,
    // What the program's request for a fresh load of the page does.
    private readonly reload: () => void = () => location.reload(),
  ) {}

  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.connect().then(
      () =>
        new Promise<T>((resolve, reject) => {
          const id = this.nextId++;
          this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
          this.send({ kind: 'invoke', id, cmd, args });
        }),
    );
  }

  async listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    const h = handler as EventHandler;
    set.add(h);
    try {
      await this.connect();
    } catch (e) {
      set.delete(h);
      throw e;
    }
    return () => {
      this.handlers.get(event)?.delete(h);
    };
  }

  /** Hears the calling window's moves; resolves once listening, with the function that stops it. */
  onWindowMoved(handler: (position: WindowPosition) => void): Promise<UnlistenFn> {
    return this.listen<WindowPosition>(WINDOW_MOVED_EVENT, (e) => handler(e.payload));
  }

  // A page's own events go through the event plugin, so the program decides which windows may
  // send them.
  async emit(event: string, payload?: unknown): Promise<void> {
    await this.invoke('plugin:event|emit', { event, payload: payload ?? null });
  }

  async emitTo(target: string, event: string, payload?: unknown): Promise<void> {
    await this.invoke('plugin:event|emit_to', { target, event, payload: payload ?? null });
  }

  /** Registers a channel for the program's messages; returns its id. */
  addChannel(channel: Channel<unknown>): number {
    const id = this.nextChannel++;
    this.channels.set(id, channel);
    return id;
  }

  /** Stops delivering to a channel (the command that used it is done). */
  removeChannel(id: number): void {
    this.channels.delete(id);
  }

  private send(frame: object): void {
    this.socket?.send(JSON.stringify(frame));
  }

  private connect(): Promise<void> {
    if (this.url === null) return Promise.reject(new IpcError(OUTSIDE_PROGRAM_TEXT));
    if (this.opened) return this.opened;
    const socket = this.factory(this.url);
    this.socket = socket;
    this.opened = new Promise<void>((resolve, reject) => {
      socket.onopen = () => resolve();
      socket.onerror = () => reject(new IpcError(BRIDGE_CLOSED_TEXT));
      socket.onclose = () => {
        reject(new IpcError(BRIDGE_CLOSED_TEXT));
        this.dropConnection(socket);
      };
    });
    socket.onmessage = (ev) => this.receive(ev.data);
    if (socket.readyState === OPEN) socket.onopen?.(null);
    return this.opened;
  }

  // Calls in flight can no longer be answered; the next call opens a new connection.
  private dropConnection(socket: SocketLike): void {
    if (this.socket !== socket) return;
    this.socket = null;
    this.opened = null;
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const p of waiting) p.reject(new IpcError(BRIDGE_CLOSED_TEXT));
  }

  private receive(data: unknown): void {
    if (typeof data !== 'string') return;
    let frame: unknown;
    try {
      frame = JSON.parse(data);
    } catch {
      console.warn('[ipc] unreadable frame');
      return;
    }
    if (typeof frame !== 'object' || frame === null) return;
    const f = frame as Record<string, unknown>;
    if (f.kind === 'answer' && typeof f.id === 'number') {
      const p = this.pending.get(f.id);
      if (!p) return;
      this.pending.delete(f.id);
      if (f.ok === true) p.resolve(f.value);
      else p.reject(new IpcError(typeof f.error === 'string' ? f.error : String(f.error)));
      return;
    }
    if (f.kind === 'reload') {
      // The program asks for a fresh load, so the page declares itself again from the start.
      this.reload();
      return;
    }
    if (f.kind === 'channel' && typeof f.id === 'number' && typeof f.index === 'number') {
      this.channels.get(f.id)?.receive(f.index, f.message);
      return;
    }
    if (f.kind === 'event' && typeof f.event === 'string') {
      const set = this.handlers.get(f.event);
      if (!set) return;
      const event: IpcEvent = {
        event: f.event,
        payload: f.payload,
        source: typeof f.source === 'string' ? f.source : null,
      };
      for (const h of [...set]) {
        try {
          h(event);
        } catch (e) {
          console.error('[ipc] event handler failed', e);
        }
      }
    }
  }
}

function defaultBridge(): Bridge {
  const inside = typeof location !== 'undefined' && isInsideProgram(location);
  const url = inside ? `ws://${location.host}/__ipc` : null;
  return new Bridge(url, (u) => new WebSocket(u) as unknown as SocketLike);
}

let shared: Bridge | null = null;
function bridge(): Bridge {
  shared ??= defaultBridge();
  return shared;
}

/** Calls a command of the program; rejects with an IpcError holding the program's text. */
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return bridge().invoke<T>(cmd, args);
}

/** Hears an event; resolves once listening, with the function that stops it. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  return bridge().listen<T>(event, handler);
}

/** Hears the calling window's moves (the program sends them to the main window's page). */
export function onWindowMoved(handler: (position: WindowPosition) => void): Promise<UnlistenFn> {
  return bridge().onWindowMoved(handler);
}

/** Sends an event to every window and to the program. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return bridge().emit(event, payload);
}

/** Sends an event to one window (and to the program). */
export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  return bridge().emitTo(target, event, payload);
}
