import { beforeAll, describe, expect, it, vi } from 'vitest';

// The page's overlay as the account and the onboarding reach it; the program is out of reach.
vi.mock('../../../lib/ipc', () => ({
  isInsideProgram: () => false,
  Channel: class {},
  invoke: async () => {
    throw new Error('no program');
  },
  listen: async () => () => {},
  emit: async () => {},
  emitTo: async () => {},
}));

let api: typeof import('./overlay');
let account: typeof import('../account/install');
let users: typeof import('../account/current-user');

beforeAll(async () => {
  account = await import('../account/install');
  await import('./install');
  api = await import('./overlay');
  users = await import('../account/current-user');
}, 120_000);

describe('the page overlay', () => {
  it('opens from the account in either form and runs the close hook only when it really closes', async () => {
    document.body.innerHTML = '<div id="app"><aside id="side"></aside><div id="signin-overlay" class="overlay" hidden></div></div>';
    const overlay = document.getElementById('signin-overlay')!;
    const hook = vi.fn();
    api.setSigninCloseHook(hook);

    account.accountHooks.openSignIn({ fullWindow: true });
    expect([overlay.hidden, overlay.classList.contains('signin-overlay--big'), overlay.getAttribute('role')]).toEqual([false, true, 'dialog']);
    api.closeSignin();
    expect([overlay.hidden, hook.mock.calls.length]).toEqual([false, 0]);
    users.setCurrentUser({ id: 'u-1' } as never);
    api.closeSignin();
    expect([overlay.hidden, hook.mock.calls.length]).toEqual([true, 1]);

    users.setCurrentUser(null);
    account.accountHooks.openSignIn({ fullWindow: false });
    expect([overlay.hidden, overlay.classList.contains('signin-overlay--big')]).toEqual([false, false]);
    api.closeSignin();
    expect([overlay.hidden, hook.mock.calls.length]).toEqual([true, 2]);
    api.closeSignin();
    expect(hook).toHaveBeenCalledTimes(2);
  });
});
