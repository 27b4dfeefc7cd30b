// The consumer of main-window actions queued by the tray (open the settings, check for updates).
// Every main_window_action_pending event adds one consume step to a serial chain, and one step
// runs right after subscribing, so an action queued before the page was ready is taken too.
import { invoke, listen, type UnlistenFn } from '../../../lib/ipc';

export const ACTION_EVENT = 'main_window_action_pending';

export interface ActionBridgeDeps {
  send: typeof invoke;
  subscribe: typeof listen;
  openSettings: () => Promise<void> | void;
  checkUpdate: () => Promise<void> | void;
}

export class MainWindowActionBridge {
  private unlisten: UnlistenFn | null = null;
  private chain: Promise<void> = Promise.resolve();

  constructor(private readonly deps: ActionBridgeDeps) {}

  get installed(): boolean {
    return this.unlisten !== null;
  }

  /** Subscribes once; a failed installation leaves nothing behind, may be retried, and throws. */
  async install(): Promise<void> {
    if (this.unlisten) return;
    let unlisten: UnlistenFn | null = null;
    try {
      unlisten = await this.deps.subscribe(ACTION_EVENT, () => {
        void this.enqueue();
      });
      this.unlisten = unlisten;
      void this.enqueue();
    } catch (e) {
      unlisten?.();
      this.unlisten = null;
      throw e;
    }
  }

  /** The chain's end, for whoever needs the steps asked for so far to be done. */
  settled(): Promise<void> {
    return this.chain;
  }

  private enqueue(): Promise<void> {
    this.chain = this.chain.then(() => this.consume());
    return this.chain;
  }

  private async consume(): Promise<void> {
    try {
      const action = await this.deps.send<string | null>('consume_pending_main_window_action');
      if (action === 'open_settings') await this.deps.openSettings();
      else if (action === 'check_update') await this.deps.checkUpdate();
    } catch {
      // Not the main window, a poisoned lock, or an action that failed: this step ends here.
    }
  }
}
