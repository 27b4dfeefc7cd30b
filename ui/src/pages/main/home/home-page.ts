// The home section as the frame's part: it draws the section when the frame renders the shell,
// follows the history list for its statistics, and lets the onboarding end a running check.
import { frameHooks } from '../frame/hooks';
import { HomePage } from './home-view';
import './home.css';

let mounted: HomePage | null = null;

frameHooks.mountHome = (container, context) => {
  mounted = new HomePage(container, context);
};
frameHooks.refreshHomeStats = (items) => mounted?.refreshHomeStats(items);

/** The mounted home page, once the frame drew it. */
export function homePage(): HomePage | null {
  return mounted;
}

/** Ends a running microphone check with the peak seen so far (the onboarding opening). */
export function finishHomeMicCheck(): void {
  mounted?.check.finish();
}
