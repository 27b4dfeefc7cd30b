// Plugs the start gate into the main window's frame (its step 8).
import { invoke } from '../../../lib/ipc';
import { frameHooks } from '../frame/hooks';
import { currentAccountClient, currentPreferences, reloadIfLocaleChanged, sessionSettled } from '../frame/start';
import { openSignin, setSigninCloseHook } from '../signin/overlay';
import { startMainWindowGate } from './gate';
import { openOnboarding } from './onboarding';

frameHooks.startOnboardingGate = () => {
  startMainWindowGate({
    invoke,
    sessionSettled,
    signedIn: () => currentAccountClient()?.currentUser() != null,
    preferences: currentPreferences,
    openSignin,
    setSigninCloseHook,
    openOnboarding,
    reloadIfLocaleChanged: () => reloadIfLocaleChanged(),
  }).catch((e) => console.warn('[onboarding] start gate failed:', e));
};
