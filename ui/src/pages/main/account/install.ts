// Plugs the account into the main window's frame: the frame makes the client at its step 4 and
// restores the session at step 5 through this.
import { invoke } from '../../../lib/ipc';
import { frameHooks } from '../frame/hooks';
import { showToast } from '../frame/start';
import { createPageAccount } from './account-page';

export const accountHooks = {
  /** Opens the sign-in overlay; the overlay assigns it when it is installed. */
  openSignIn: (options: { fullWindow: boolean }): void => {
    console.info(`[account] no sign-in overlay to open (full window: ${options.fullWindow})`);
  },
};

frameHooks.createAccountClient = () =>
  createPageAccount({
    doc: document,
    invoke,
    showToast: (code, message) => showToast(code, message),
    openSignIn: (options) => accountHooks.openSignIn(options),
    refreshReward: () => frameHooks.refreshReward(),
  });
