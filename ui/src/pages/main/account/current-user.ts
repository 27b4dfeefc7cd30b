// The page's account state: the installed client, the current user with its listeners, and the
// promise that settles once the start-up session resolution has finished.
import type { AuthClient } from './auth-client';
import type { User } from './session';

export const NO_CLIENT_TEXT = 'auth client not initialized (call setAuthClient first)';

let client: AuthClient | null = null;
let user: User | null = null;
const listeners = new Set<(user: User | null) => void>();
let resolveSettled: () => void = () => {};
let settledOnce = false;
const settled = new Promise<void>((resolve) => (resolveSettled = resolve));

export function setAuthClient(next: AuthClient): void {
  client = next;
}

export function getAuthClient(): AuthClient {
  if (!client) throw new Error(NO_CLIENT_TEXT);
  return client;
}

export const getCurrentUser = (): User | null => user;
export const isSignedIn = (): boolean => user !== null;

/** Calls `listener` with each new current user; answers the function that unsubscribes it. */
export function onCurrentUserChange(listener: (user: User | null) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function setCurrentUser(next: User | null): void {
  user = next;
  for (const listener of [...listeners]) {
    try {
      listener(next);
    } catch {
      // A listener's trouble stays its own.
    }
  }
}

/** Resolves once the stored session was resolved at start, whatever the outcome. */
export const accountSettled = (): Promise<void> => settled;

export function markAccountSettled(): void {
  if (settledOnce) return;
  settledOnce = true;
  resolveSettled();
}
