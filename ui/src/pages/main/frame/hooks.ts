// What other parts of the main window plug into the frame: the account client and its session,
// the onboarding gate, the update checks, the home page and the reward. Each is a no-op until its
// part assigns it (before the page starts); the frame calls them at their fixed points.
import type { HomeContext } from '../home/home-view';
import type { HistoryListItem } from '../records/card-model';

export interface AccountUser {
  id: string;
  [field: string]: unknown;
}

export interface AccountClient {
  /** Restores the stored session; resolves whatever the outcome. */
  restoreSession(): Promise<void>;
  currentUser(): AccountUser | null;
  onUserChanged(hook: (user: AccountUser | null) => void): void;
  /** Tells the account service this client's version; rejects when that failed. */
  reportClientVersion(version: string): Promise<void>;
}

export interface FrameHooks {
  /** Makes the page's account client; null while none exists (the session settles as signed out). */
  createAccountClient(): AccountClient | null;
  startOnboardingGate(): void;
  checkForUpdates(options: { manual: boolean }): Promise<void> | void;
  startUpdateChecks(options: { skipStartupCheck: boolean }): void;
  /** Draws the home section into its container and installs its handlers. */
  mountHome(container: HTMLElement, context: HomeContext): void;
  /** The history list changed: the home statistics follow it. */
  refreshHomeStats(items: readonly HistoryListItem[]): void;
  mountPlaza(container: HTMLElement): void;
  refreshReward(): void;
  /** At most once a minute while someone is signed in. */
  refreshRewardThrottled(): void;
}

export const frameHooks: FrameHooks = {
  createAccountClient: () => null,
  startOnboardingGate: () => {},
  checkForUpdates: () => {},
  startUpdateChecks: () => {},
  mountHome: () => {},
  refreshHomeStats: () => {},
  mountPlaza: () => {},
  refreshReward: () => {},
  refreshRewardThrottled: () => {},
};
