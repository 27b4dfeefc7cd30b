// The main window's start gate, once the stored session settled: nobody signed in gets the
// full-window sign-in, a signed-in user who never finished the onboarding gets it, everyone else
// nothing. The sign-in's close hook takes the same road afterwards. Windows has no permissions to
// guide through, so nothing here asks for any.
import type { invoke as invokeFn } from '../../../lib/ipc';

export interface GateDeps {
  invoke: typeof invokeFn;
  sessionSettled(): Promise<void>;
  signedIn(): boolean;
  preferences(): Record<string, unknown>;
  openSignin(fullWindow: boolean): void;
  setSigninCloseHook(hook: () => void): void;
  openOnboarding(step: number): void;
  reloadIfLocaleChanged(): void;
}

const onboarded = (deps: GateDeps): boolean => deps.preferences().onboarding_completed === true;

export async function startMainWindowGate(deps: GateDeps): Promise<void> {
  await deps.sessionSettled();
  try {
    await deps.invoke<boolean>('is_login_item_launch');
  } catch {
    // Counts as an ordinary start.
  }
  deps.setSigninCloseHook(() => {
    if (!onboarded(deps)) deps.openOnboarding(0);
    else deps.reloadIfLocaleChanged();
  });
  if (!deps.signedIn()) deps.openSignin(true);
  else if (!onboarded(deps)) deps.openOnboarding(0);
}
