import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

import { deferred, fakeProgram, fakeService, json, serverSession, storedSessionText, type ProgramDouble, type Route } from './testing';

// The page runs on the real frame: the program behind the bridge is the double, the account
// service a scripted fetch.
const bridge = vi.hoisted(() => ({ program: null as null | { invoke: (c: string, a?: Record<string, unknown>) => Promise<unknown> } }));
vi.mock('../../../lib/ipc', () => ({
  isInsideProgram: () => true,
  Channel: class {},
  invoke: (command: string, args?: Record<string, unknown>) => bridge.program!.invoke(command, args),
  listen: async () => () => {},
  emit: async () => {},
  emitTo: async () => {},
}));

type Start = typeof import('../frame/start');
type CurrentUser = typeof import('./current-user');

let program: ProgramDouble;
let users: CurrentUser;
let hooks: typeof import('./install')['accountHooks'];
const openedSignIn: Array<{ fullWindow: boolean }> = [];

const flush = async () => {
  if (vi.isFakeTimers()) return vi.advanceTimersByTimeAsync(0);
  for (let i = 0; i < 30; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
  for (let i = 0; i < 30; i++) await Promise.resolve();
};

// The frame pulls in every view and the whole catalogue: their first transform may be slow on a
// loaded machine, so it happens here, and each test (a whole page start) gets room too.
beforeAll(async () => {
  await import('../frame/start');
  await import('./install');
}, 120_000);
vi.setConfig({ testTimeout: 30_000 });

beforeEach(() => {
  vi.resetModules();
  program = fakeProgram('http://127.0.0.1:9/api');
  program.answers.set('get_preferences', () => ({ locale: 'zh-CN', onboarding_completed: true }));
  program.answers.set('get_app_status', () => ({ current_state: 'idle', version: '0.2.8-rc.1+b5' }));
  program.answers.set('mark_voice_gate_ready', () => null);
  program.answers.set('get_recent_history', () => []);
  bridge.program = program;
  openedSignIn.length = 0;
  localStorage.clear();
  localStorage.setItem('voxella_autostart', '1');
  document.body.innerHTML = '<div id="app"></div>';
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function startPage(routes: Record<string, Route | Route[]> = {}) {
  const service = fakeService(routes);
  vi.stubGlobal('fetch', service.fetch);
  const install = await import('./install');
  hooks = install.accountHooks;
  hooks.openSignIn = (options) => void openedSignIn.push(options);
  users = await import('./current-user');
  const start: Start = await import('../frame/start');
  await start.startMainWindow(document);
  await flush();
  return { service, start };
}

const commands = (name: string) => program.log.filter((c) => c.command === name);
const refreshed = (token: string, over: Record<string, unknown> = {}) => () =>
  json(200, { ok: true, session: serverSession({ access_token: token, refresh_token: `RT-${token}`, ...over }) });

describe('start-up resolution', () => {
  it.each([['"{}"', '{}'], ['no accessToken', JSON.stringify({ user: { id: 'u' } })], ['nothing stored', null]])(
    'stored %s: signed out, settled, the gate marked unauthed, the guest views',
    async (_, text) => {
      program.setStored(text);
      const { service, start } = await startPage();
      await start.sessionSettled();
      await users.accountSettled();
      expect(users.getCurrentUser()).toBeNull();
      expect(commands('mark_voice_gate_ready').map((c) => c.args)).toEqual([{ authed: false }]);
      expect(service.seen).toHaveLength(0);
      expect(document.querySelector('#open-account-menu .account-label')!.textContent).toBe('未登录');
      expect(document.getElementById('account-menu-primary')!.dataset.accountAction).toBe('signin-placeholder');
      expect(document.querySelector('#settings-page-account [data-account-state]')!.getAttribute('data-account-state')).toBe('guest');
    },
  );

  it('a stored session signs in at once, refreshes behind, and the views follow the refreshed user', async () => {
    program.setStored(storedSessionText({}, { loginMethod: 'phone', displayName: '138****8000', avatarAvailable: undefined }));
    const answer = deferred<Response>();
    const { service, start } = await startPage({ '/auth/refresh': () => answer.promise, '/auth/client-version': () => new Response(null, { status: 204 }) });
    await start.sessionSettled();
    // Settled before the refresh answered.
    expect(users.getCurrentUser()?.displayName).toBe('138****8000');
    expect(commands('mark_voice_gate_ready').map((c) => c.args)).toEqual([{ authed: true }]);
    answer.resolve(refreshed('AT-fresh', { user: { plan: 'pro' } })());
    await flush();
    expect(users.getCurrentUser()).toMatchObject({ plan: 'pro', loginMethod: 'phone', displayName: '138****8000' });
    expect(program.token()).toBe('AT-fresh');
    expect(document.querySelector('#open-account-menu .account-label')!.textContent).toBe('138****8000');
    expect(document.querySelector('#account-menu-head .account-identity-id')!.textContent).toBe('VOXELLA ID · ABCDEF');
    expect(document.querySelector('#settings-page-account .account-plan-chip')!.textContent).toBe('pro');
    // One report for the pair (id, version), although the user was set twice.
    const reports = service.seen.filter((r) => r.path === '/auth/client-version');
    expect(reports.map((r) => r.body)).toEqual([{ app_version: '0.2.8-rc.1+b5', platform: 'other' }]);
  });

  it('a failing refresh keeps the stored user', async () => {
    program.setStored(storedSessionText());
    const { start } = await startPage({ '/auth/refresh': () => json(500, {}) });
    await start.sessionSettled();
    await flush();
    expect(users.getCurrentUser()?.id).toBe('user-0001abcdef');
    expect(program.stored()).toContain('AT-stored-0');
  });
});

describe('client version', () => {
  it('sends a semantic version, not "v0.2.8", and tries a pair again after a failure', async () => {
    const page = await import('./account-page');
    expect(page.reportableVersion(' 0.2.8-rc.1+b5 ')).toBe('0.2.8-rc.1+b5');
    expect(page.reportableVersion('v0.2.8')).toBeNull();
    expect(page.reportableVersion('0.2')).toBeNull();
    expect(page.reportableVersion(`0.2.8-${'a'.repeat(60)}`)).toBeNull();
    expect(page.platformOf('Mozilla/5.0 (Windows NT 10.0; Win64; x64)')).toBe('windows');
    expect(page.platformOf('Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)')).toBe('macos');

    program.setStored(storedSessionText());
    const { service, start } = await startPage({
      '/auth/refresh': () => json(500, {}),
      '/auth/client-version': [() => new Response(null, { status: 503 }), () => new Response(null, { status: 204 })],
    });
    await start.sessionSettled();
    await flush();
    const user = users.getCurrentUser()!;
    users.setCurrentUser({ ...user });
    await flush();
    users.setCurrentUser({ ...user });
    await flush();
    expect(service.seen.filter((r) => r.path === '/auth/client-version')).toHaveLength(2);
  });

  it('sends nothing for a version that is not semantic', async () => {
    program.answers.set('get_app_status', () => ({ version: 'v0.2.8' }));
    program.setStored(storedSessionText());
    const { service, start } = await startPage({ '/auth/refresh': () => json(500, {}) });
    await start.sessionSettled();
    await flush();
    expect(service.paths().filter((p) => p === '/auth/client-version')).toEqual([]);
  });
});

describe('expiry refresh', () => {
  it('refreshes 60 s before expiresAt, hands the new token over, and retries a failure without signing out', async () => {
    vi.useFakeTimers({ now: Date.UTC(2026, 11, 17, 6, 0, 0), toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    const t0 = Date.now();
    const expiresInS = 600;
    program.setStored(storedSessionText());
    const { service } = await startPage({
      '/auth/refresh': [
        refreshed('AT-start', { expires_at: Math.floor(t0 / 1000) + expiresInS }),
        () => json(503, {}),
        refreshed('AT-later', { expires_at: Math.floor(t0 / 1000) + 7200 }),
      ],
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(program.token()).toBe('AT-start');
    const refreshes = () => service.seen.filter((r) => r.path === '/auth/refresh');
    expect(refreshes()).toHaveLength(1);

    await vi.advanceTimersByTimeAsync(expiresInS * 1000 - 60_000 - 1);
    expect(refreshes()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(refreshes()).toHaveLength(2);
    expect(refreshes()[1].body).toEqual({ refresh_token: 'RT-AT-start' });
    // Failed: still signed in, the old token still with the program.
    await vi.advanceTimersByTimeAsync(0);
    expect(users.getCurrentUser()).not.toBeNull();
    expect(program.token()).toBe('AT-start');
    await vi.advanceTimersByTimeAsync(29_999);
    expect(refreshes()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(refreshes()).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(0);
    expect(program.token()).toBe('AT-later');
    expect(commands('set_proxy_user_token').at(-1)!.args).toEqual({ token: 'AT-later' });
    expect(users.getCurrentUser()).not.toBeNull();
  });

  it('backs off 30 s, 60 s, 120 s and stops after a sign-out', async () => {
    vi.useFakeTimers({ now: Date.UTC(2026, 11, 17, 6, 0, 0), toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    program.setStored(storedSessionText({ expiresAt: Date.now() + 30_000 }));
    const { service } = await startPage({ '/auth/refresh': () => json(503, {}) });
    const times = () => service.seen.filter((r) => r.path === '/auth/refresh').map((r) => r.at - service.seen[0].at);
    await vi.advanceTimersByTimeAsync(30_000 + 60_000 + 120_000);
    expect(times()).toEqual([0, 30_000, 90_000, 210_000]);
    document.querySelector<HTMLElement>('#account-menu-primary')!.click();
    await vi.advanceTimersByTimeAsync(0);
    expect(users.getCurrentUser()).toBeNull();
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(times()).toHaveLength(4);
  });
});

describe('a start-up refresh overtaken by a sign-in', () => {
  it('leaves the new session\'s expiry in charge', async () => {
    vi.useFakeTimers({ now: Date.UTC(2026, 11, 17, 6, 0, 0), toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    program.setStored(storedSessionText());
    const answer = deferred<Response>();
    const expires = Math.floor(Date.now() / 1000) + 600;
    const { service } = await startPage({
      '/auth/refresh': [() => answer.promise, refreshed('AT-next')],
      '/auth/login': () => json(200, { ok: true, session: serverSession({ access_token: 'AT-login', expires_at: expires }) }),
    });
    await users.getAuthClient().signInWithPassword('a@x.cn', 'pw');
    answer.resolve(refreshed('AT-late')());
    await vi.advanceTimersByTimeAsync(0);
    expect(program.token()).toBe('AT-login');
    await vi.advanceTimersByTimeAsync(540_000);
    expect(service.seen.filter((r) => r.path === '/auth/refresh')).toHaveLength(2);
  });
});

describe('sign-out from the page', () => {
  const toasts = () => [...document.querySelectorAll<HTMLElement>('.toast')].map((t) => [t.dataset.code, t.textContent]);

  it('signs out with its toast and opens the full-window sign-in', async () => {
    program.setStored(storedSessionText());
    await startPage({ '/auth/refresh': () => json(500, {}) });
    document.querySelector<HTMLElement>('#settings-page-account [data-account-action="sign-out"]')!.click();
    await flush();
    expect(users.getCurrentUser()).toBeNull();
    expect(toasts()).toEqual([['ACCOUNT_SIGNOUT', '已退出登录']]);
    expect(openedSignIn).toEqual([{ fullWindow: true }]);
    expect(program.stored()).toBeNull();
    expect(program.token()).toBeNull();
    expect(document.querySelector('#settings-page-account [data-account-state]')!.getAttribute('data-account-state')).toBe('guest');
  });

  it('a failed removal says so with ACCOUNT_SIGNOUT_ERR and keeps the user signed in', async () => {
    program.setStored(storedSessionText());
    await startPage({ '/auth/refresh': () => json(500, {}) });
    program.fail('remove_auth_value');
    document.querySelector<HTMLElement>('#account-menu-primary')!.click();
    await flush();
    expect(users.getCurrentUser()?.id).toBe('user-0001abcdef');
    expect(toasts()).toEqual([['ACCOUNT_SIGNOUT_ERR', '退出登录失败，请重试']]);
    expect(document.querySelector<HTMLElement>('.toast')!.dataset.kind).toBe('error');
    expect(openedSignIn).toEqual([]);
    expect(program.token()).toBe('AT-stored-0');
  });

  it('the guest button opens the sign-in; the links open the legal pages and the upgrade, logging a failure', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { start } = await startPage();
    await start.sessionSettled();
    document.querySelector<HTMLElement>('#settings-page-account [data-account-action="signin-placeholder"]')!.click();
    document.querySelector<HTMLElement>('[data-account-action="open-terms"]')!.click();
    document.querySelector<HTMLElement>('[data-account-action="open-privacy"]')!.click();
    await flush();
    expect(openedSignIn).toEqual([{ fullWindow: false }]);
    expect(commands('plugin:opener|open_url').map((c) => c.args)).toEqual([{ url: 'https://kestrelfin.cn/terms' }, { url: 'https://kestrelfin.cn/privacy' }]);
    program.fail('plugin:opener|open_url');
    document.querySelector<HTMLElement>('[data-account-action="open-privacy"]')!.click();
    await flush();
    expect(warn).toHaveBeenCalledWith('[account] open legal link failed');
    users.setCurrentUser({ id: 'u1', region: 'cn', plan: 'free' });
    document.querySelector<HTMLElement>('[data-account-action="open-upgrade"]')!.click();
    await flush();
    expect(warn).toHaveBeenCalledWith('[account] open upgrade link failed');
  });
});

describe('page account state', () => {
  it('the getter fails before setAuthClient; listeners get each user and their errors are ignored', async () => {
    const state = await import('./current-user');
    expect(() => state.getAuthClient()).toThrow('auth client not initialized (call setAuthClient first)');
    const seen: unknown[] = [];
    state.onCurrentUserChange(() => {
      throw new Error('listener trouble');
    });
    const off = state.onCurrentUserChange((u) => seen.push(u?.id ?? null));
    state.setCurrentUser({ id: 'u1', region: 'cn', plan: 'free' });
    off();
    state.setCurrentUser(null);
    expect(seen).toEqual(['u1']);
    expect(state.isSignedIn()).toBe(false);
  });
});
