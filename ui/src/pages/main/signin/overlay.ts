// The page's one sign-in overlay: opened in its normal form from the account menu and the guest
// card, in its full-window form by the start gate and after a sign-out.
import { invoke } from '../../../lib/ipc';
import { showToast } from '../frame/start';
import { SigninOverlay } from './signin-overlay';

let closeHook: () => void = () => {};
let shared: SigninOverlay | null = null;

function overlay(): SigninOverlay {
  shared ??= new SigninOverlay({
    doc: document,
    invoke,
    showToast: (code, message) => showToast(code, message),
    onClosed: () => closeHook(),
  });
  return shared;
}

export function openSignin(fullWindow = false): void {
  overlay().open(fullWindow);
}

export function closeSignin(): void {
  overlay().close();
}

/** The onboarding's hook, run whenever the overlay closes. */
export function setSigninCloseHook(hook: () => void): void {
  closeHook = hook;
}
