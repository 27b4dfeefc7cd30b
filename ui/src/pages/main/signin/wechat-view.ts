// Stand-in until "WeChat sign-in view" lands: shows the address, opens the native view over the
// slot once, and closes it; no address check, no following of window moves.
import { invoke as programInvoke } from '../../../lib/ipc';
import type { Invoke } from '../account/auth-client';
import { WechatSigninError } from '../account/auth-errors';

export interface WechatViewHost {
  addressOnScreen(): string | null;
  setAddressOnScreen(address: string | null): void;
  flowOpen(): boolean;
  slot(): HTMLElement | null;
}

export interface WechatView {
  open(url: string, options: { signal?: AbortSignal }): Promise<void>;
  close(): Promise<void>;
}

const frame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

export function createWechatView(host: WechatViewHost, deps: { invoke?: Invoke } = {}): WechatView {
  const invoke = deps.invoke ?? (programInvoke as Invoke);
  return {
    async open(url) {
      host.setAddressOnScreen(url);
      await frame();
      await frame();
      const rect = host.slot()?.getBoundingClientRect();
      if (!rect || rect.width < 320 || rect.height < 300) throw new WechatSigninError('open_failed');
      try {
        await invoke('open_wechat_auth_window', { url, x: rect.left, y: rect.top, width: rect.width, height: rect.height });
      } catch {
        host.setAddressOnScreen(null);
        throw new WechatSigninError('open_failed');
      }
    },
    async close() {
      await invoke('close_wechat_auth_window').catch(() => undefined);
    },
  };
}
