// The WeChat sign-in view from the page's side: WeChat's QR-code page shows in a window of its
// own that the program lays over the overlay's empty slot. The page measures the slot once per
// open, asks the program to open the view there, and asks it to place the view again whenever
// the main window moves, one placement at a time. Every way out of an open that did not end
// with the view over a live flow closes the view again.
import { invoke as ipcInvoke, onWindowMoved, type UnlistenFn } from '../../../lib/ipc';
import { WECHAT_OPEN_HOST } from '../../../lib/sites';
import type { Invoke } from '../account/auth-client';
import { WechatSigninError } from '../account/auth-errors';

export interface WechatViewHost {
  /** The address on screen, or null. */
  addressOnScreen(): string | null;
  /** Sets or clears the address on screen and draws the overlay again. */
  setAddressOnScreen(address: string | null): void;
  /** The WeChat flow is starting or waiting. */
  flowOpen(): boolean;
  /** The slot the view is laid over (#signin-wechat-native-slot), or null. */
  slot(): HTMLElement | null;
}

export interface WechatView {
  /** Opens the view over the slot and follows the main window; rejects with invalid_response or open_failed. */
  open(url: string, options: { signal?: AbortSignal }): Promise<void>;
  /** Stops following and closes the view; its errors are ignored. */
  close(): Promise<void>;
}

export const MIN_SLOT_WIDTH = 320;
export const MIN_SLOT_HEIGHT = 300;
const QR_CONNECT_PATH = '/connect/qrconnect';

interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** WeChat's QR-connect page over plain https; its parameters are the program's to check. */
export function isWechatQrPage(address: string): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  return (
    url.protocol === 'https:' &&
    url.hostname === WECHAT_OPEN_HOST &&
    url.port === '' &&
    url.username === '' &&
    url.password === '' &&
    url.pathname === QR_CONNECT_PATH
  );
}

const nextFrame = (): Promise<void> => new Promise((resolve) => requestAnimationFrame(() => resolve()));

// Places the view again after the main window moved, with the rectangle measured at opening:
// one placement in flight, and moves meanwhile make one more afterwards.
class Follower {
  private stopped = false;
  private unlisten: UnlistenFn | null = null;
  private frameRequested = false;
  private inFlight = false;
  private again = false;

  constructor(
    private readonly host: WechatViewHost,
    private readonly invoke: Invoke,
    private readonly rect: Rect,
  ) {}

  // A stop while this waits is made good by the open, which stops a follower that lost.
  async start(): Promise<void> {
    this.unlisten = await onWindowMoved(() => this.moved());
  }

  stop(): void {
    this.stopped = true;
    this.unlisten?.();
    this.unlisten = null;
  }

  private moved(): void {
    if (this.stopped || this.frameRequested) return;
    this.frameRequested = true;
    requestAnimationFrame(() => {
      this.frameRequested = false;
      this.place();
    });
  }

  private place(): void {
    if (this.stopped) return;
    if (this.host.addressOnScreen() === null) return this.stop();
    if (this.inFlight) {
      this.again = true;
      return;
    }
    this.inFlight = true;
    this.invoke('position_wechat_auth_window', { ...this.rect })
      .catch(() => undefined) // a missed placement is made good by the next move
      .finally(() => {
        this.inFlight = false;
        if (!this.again) return;
        this.again = false;
        this.place();
      });
  }
}

export function createWechatView(host: WechatViewHost, deps: { invoke?: Invoke } = {}): WechatView {
  const invoke: Invoke = deps.invoke ?? ipcInvoke;
  let follower: Follower | null = null;
  // Each open and each close is a new generation, so an open that finishes late knows it lost;
  // when the one that won is a later open, the view is that open's to keep.
  let generation = 0;
  let latestIsOpen = false;

  const stopFollowing = () => {
    follower?.stop();
    follower = null;
  };
  const closeView = async () => {
    stopFollowing();
    await invoke('close_wechat_auth_window').catch(() => undefined);
  };

  async function open(url: string, options: { signal?: AbortSignal }): Promise<void> {
    if (!isWechatQrPage(url)) throw new WechatSigninError('invalid_response');
    const mine = ++generation;
    latestIsOpen = true;
    stopFollowing();
    host.setAddressOnScreen(url);
    // The overlay shows the slot on its next render; two frames let its layout settle.
    await nextFrame();
    await nextFrame();

    const failed = async (): Promise<never> => {
      if (mine === generation) {
        if (host.addressOnScreen() === url) host.setAddressOnScreen(null);
        await closeView();
      }
      throw new WechatSigninError('open_failed');
    };

    const box = host.slot()?.getBoundingClientRect();
    if (!box || box.width < MIN_SLOT_WIDTH || box.height < MIN_SLOT_HEIGHT) return failed();
    const rect: Rect = { x: box.left, y: box.top, width: box.width, height: box.height };

    const mineFollower = new Follower(host, invoke, rect);
    try {
      await invoke('open_wechat_auth_window', { url, ...rect });
      if (mine === generation) {
        follower = mineFollower;
        await mineFollower.start();
      }
    } catch {
      mineFollower.stop();
      if (follower === mineFollower) follower = null;
      return failed();
    }
    // Cancelled, restarted or ended while the view was opening: it must not stay on screen.
    const superseded = mine !== generation;
    if (superseded || options.signal?.aborted || host.addressOnScreen() !== url || !host.flowOpen()) {
      mineFollower.stop();
      if (follower === mineFollower) follower = null;
      if (!(superseded && latestIsOpen)) await invoke('close_wechat_auth_window').catch(() => undefined);
    }
  }

  return {
    open,
    close() {
      generation += 1;
      latestIsOpen = false;
      return closeView();
    },
  };
}
