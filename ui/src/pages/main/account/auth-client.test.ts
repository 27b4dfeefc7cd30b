import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { isSafeServiceUrl } from '../../../lib/service-url';
import {
  AUTHORIZE_URL,
  deferred,
  fakeProgram,
  fakeService,
  json,
  nowSeconds,
  pending,
  serverSession,
  storedSessionText,
  wechatStart,
  type ProgramDouble,
  type Route,
} from './testing';

type ClientModule = typeof import('./auth-client');
type Errors = typeof import('./auth-errors');

// The lock and the generation counter belong to the module: each test gets fresh ones.
let mod: ClientModule;
let errors: Errors;
let program: ProgramDouble;

beforeEach(async () => {
  vi.resetModules();
  mod = await import('./auth-client');
  errors = await import('./auth-errors');
  program = fakeProgram();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function client(routes: Record<string, Route | Route[]>) {
  const service = fakeService(routes);
  return { auth: new mod.AuthClient({ invoke: program.invoke, fetch: service.fetch }), service };
}

const failureOf = async (p: Promise<unknown>) => p.then(() => null, (e: Error & { kind?: string }) => e);
const commands = (name: string) => program.log.filter((c) => c.command === name);

describe('the stored session', () => {
  it.each([
    ['"{}"', '{}'],
    ['no accessToken', JSON.stringify({ refreshToken: 'r', user: { id: 'u' } })],
    ['no user', JSON.stringify({ accessToken: 'a' })],
    ['text that is not JSON', 'not json'],
    ['an empty value', ''],
  ])('reads %s as signed out and hands nothing over', async (_, text) => {
    program.setStored(text);
    const { auth } = client({});
    expect(await auth.getSession()).toBeNull();
    expect(commands('set_proxy_user_token')).toHaveLength(0);
  });

  it('hands the stored token over, and a read error reads as signed out', async () => {
    program.setStored(storedSessionText());
    const { auth } = client({});
    expect((await auth.getSession())?.user.id).toBe('user-0001abcdef');
    expect(program.token()).toBe('AT-stored-0');
    program.fail('get_auth_value');
    expect(await auth.getSession()).toBeNull();
  });
});

describe('password calls', () => {
  it('the older of two sign-ins fails "auth operation superseded" and only the newer is stored', async () => {
    const first = deferred<Response>();
    const { auth, service } = client({
      '/auth/login': [() => first.promise, () => json(200, { ok: true, session: serverSession({ access_token: 'AT-second' }) })],
    });
    const older = auth.signInWithPassword('a@x.cn', 'pw-one');
    await vi.waitFor(() => expect(service.seen).toHaveLength(1));
    const newer = await auth.signInWithPassword('b@x.cn', 'pw-two');
    first.resolve(json(200, { ok: true, session: serverSession({ access_token: 'AT-first' }) }));
    expect((await failureOf(older))?.message).toBe('auth operation superseded');
    expect(newer.accessToken).toBe('AT-second');
    expect(commands('store_auth_value')).toHaveLength(1);
    expect(JSON.parse(program.stored()!).accessToken).toBe('AT-second');
    expect(program.token()).toBe('AT-second');
    // The e-mail stands in for the missing name; the method is remembered.
    expect(newer.user).toMatchObject({ displayName: 'b@x.cn', loginMethod: 'email', region: 'cn', plan: 'free' });
    expect(service.seen[1]).toMatchObject({ method: 'POST', body: { email: 'b@x.cn', password: 'pw-two' } });
    expect(service.seen[1].headers['content-type']).toBe('application/json');
  });

  it.each([
    ['the server text', () => json(401, { ok: false, error: 'invalid credentials' }), 'invalid credentials'],
    ['the status without a text', () => json(500, {}), 'cn auth request failed (HTTP 500)'],
    ['ok without a session', () => json(200, { ok: true }), 'cn auth request failed (HTTP 200)'],
    ['a body that is not JSON', () => new Response('<html>', { status: 200 }), 'cn auth request failed (HTTP 200)'],
    ['a transport failure', () => Promise.reject(new TypeError('Failed to fetch')), 'Failed to fetch'],
  ])('fails with %s', async (_, route, message) => {
    const { auth } = client({ '/auth/register': route });
    expect((await failureOf(auth.signUpWithPassword('a@x.cn', 'pw')))?.message).toBe(message);
    expect(program.stored()).toBeNull();
  });

  it('times out after 15 s with the timeout text', async () => {
    vi.useFakeTimers();
    const { auth } = client({ '/auth/login': () => new Promise<Response>(() => {}) });
    const failed = failureOf(auth.signInWithPassword('a@x.cn', 'pw'));
    await vi.advanceTimersByTimeAsync(14_999);
    await vi.advanceTimersByTimeAsync(1);
    expect((await failed)?.message).toBe('failed to fetch: auth request timed out');
  });

  it('refresh keeps the old method, name and avatar where the new session lacks them', async () => {
    program.setStored(storedSessionText());
    const { auth, service } = client({
      '/auth/refresh': () => json(200, { ok: true, session: serverSession({ access_token: 'AT-fresh', user: { plan: 'pro' } }) }),
    });
    const fresh = await auth.refresh();
    expect(service.seen[0].body).toEqual({ refresh_token: 'RT-stored-0' });
    expect(fresh.user).toEqual({
      id: 'user-0001abcdef',
      region: 'cn',
      plan: 'pro',
      loginMethod: 'wechat',
      displayName: 'Old Name',
      avatarAvailable: true,
      avatarVersion: 3,
    });
    expect(program.token()).toBe('AT-fresh');
  });

  it('refresh without a refresh token fails before any request', async () => {
    program.setStored(storedSessionText({ refreshToken: '' }));
    const { auth, service } = client({});
    expect((await failureOf(auth.refresh()))?.message).toBe('no session to refresh');
    expect(service.seen).toHaveLength(0);
  });

  it('a keychain failure still signs in, with its line', async () => {
    const line = vi.spyOn(console, 'error').mockImplementation(() => {});
    program.fail('store_auth_value');
    program.fail('set_proxy_user_token');
    const { auth } = client({ '/auth/login': () => json(200, { ok: true, session: serverSession() }) });
    expect((await auth.signInWithPassword('a@x.cn', 'pw')).accessToken).toBe('AT-server-1');
    expect(line.mock.calls.map((c) => c[0])).toEqual([mod.LINES.storeFailed, mod.LINES.handoverFailed]);
  });
});

describe('the base address', () => {
  it.each(['http://10.0.0.5/api', 'ftp://x', 'http://localhost.evil.cn/api', '', 'not a url'])('%s fails as network and sends nothing', async (base) => {
    program.base = base;
    const { auth, service } = client({ '/auth/phone/otp/start': () => json(201, {}) });
    expect((await failureOf(auth.requestOtp('13800138000')))?.kind).toBe('network');
    expect((await failureOf(auth.signInWithPassword('a@x.cn', 'pw')))?.message).toBe('failed to fetch');
    expect(service.seen).toHaveLength(0);
  });

  it.each(['http://127.0.0.1:8080/api', 'http://localhost/api', 'https://api.voxella.test/api/'])('%s is called', async (base) => {
    program.base = base;
    const { auth, service } = client({ '/auth/capabilities': () => json(200, { password: true, wechat: false, phone_otp: true }) });
    expect(await auth.getCapabilities()).toEqual({ password: true, wechat: false, phoneOtp: true });
    expect(service.seen[0].url).toBe(`${base.replace(/\/+$/, '')}/auth/capabilities`);
    expect(service.seen[0].headers.accept).toBe('application/json');
  });

  it('the rule is the program clients\' loopback one', () => {
    const yes = ['https://x.cn', 'http://[::1]:9/a', 'http://127.1/a', 'http://127.255.0.9/', 'http://app.localhost/', 'http://LOCALHOST/'];
    const no = ['http://128.0.0.1/', 'http://[::2]/', 'http://localhost.cn/', 'ws://localhost/', 'file:///etc', 'http://10.0.0.5/'];
    expect(yes.filter((u) => !isSafeServiceUrl(u))).toEqual([]);
    expect(no.filter((u) => isSafeServiceUrl(u))).toEqual([]);
  });
});

describe('phone code', () => {
  it.each(Object.entries(errors_codes()))('code %s reads as %s', async (code, kind) => {
    const { auth } = client({ '/auth/phone/otp/start': () => json(400, { ok: false, code }) });
    expect((await failureOf(auth.requestOtp('13800138000')))?.kind).toBe(kind);
  });

  it.each([
    [429, {}, {}, 'rate_limited', null],
    [503, {}, {}, 'unavailable', null],
    [400, { code: 'ERR_SOMETHING_NEW' }, {}, 'failed', null],
    [429, { code: 'ERR_CN_AUTH_RATE_LIMITED' }, { 'retry-after': '2' }, 'rate_limited', 2000],
    [429, { code: 'ERR_CN_AUTH_PHONE_OTP_RATE_LIMITED' }, { 'retry-after': '7200' }, 'rate_limited', 3_600_000],
    [429, { code: 'ERR_CN_AUTH_RATE_LIMITED' }, { 'retry-after': '1.5' }, 'rate_limited', null],
    [429, {}, { 'retry-after': '2' }, 'rate_limited', null],
  ])('status %i %j %j → %s, retry after %s', async (status, body, headers, kind, retry) => {
    const { auth } = client({ '/auth/phone/otp/start': () => json(status, body, headers) });
    const e = await failureOf(auth.requestOtp('13800138000'));
    expect(e).toBeInstanceOf(errors.PhoneOtpError);
    expect(e).toMatchObject({ kind, retryAfterMs: retry, remainingAttempts: null, message: `phone otp ${kind}` });
  });

  it('keeps remaining_attempts of a bad code', async () => {
    const { auth } = client({ '/auth/phone/otp/verify': () => json(400, { code: 'ERR_CN_AUTH_PHONE_OTP_BAD_CODE', remaining_attempts: 2 }) });
    expect(await failureOf(auth.verifyOtp({ phone: '13800138000', challengeId: 'c1', code: '123456' }))).toMatchObject({ kind: 'bad_code', remainingAttempts: 2 });
  });

  it('refuses a bad phone or code before any request', async () => {
    const { auth, service } = client({});
    expect((await failureOf(auth.requestOtp('1'.repeat(33))))?.kind).toBe('bad_phone');
    expect((await failureOf(auth.requestOtp('   ')))?.kind).toBe('bad_phone');
    for (const code of ['12345a', '123', '1234567']) {
      expect((await failureOf(auth.verifyOtp({ phone: '13800138000', challengeId: 'c1', code })))?.kind).toBe('bad_code');
    }
    expect(service.seen).toHaveLength(0);
  });

  it('answers the challenge, and refuses one outside the limits', async () => {
    const good = { ok: true, challenge_id: 'ch-1', expires_at: nowSeconds() + 300, resend_after_ms: 60_000 };
    const { auth, service } = client({
      '/auth/phone/otp/start': [() => json(201, good), () => json(200, good), () => json(201, { ...good, resend_after_ms: 3_600_001 }), () => json(201, { ...good, challenge_id: '' })],
    });
    expect(await auth.requestOtp('13800138000')).toEqual({ challenge_id: 'ch-1', expires_at: good.expires_at, resend_after_ms: 60_000 });
    expect(service.seen[0].body).toEqual({ phone: '13800138000' });
    // 200 is not the created status the start answers with.
    expect((await failureOf(auth.requestOtp('13800138000')))?.kind).toBe('failed');
    expect((await failureOf(auth.requestOtp('13800138000')))?.kind).toBe('invalid_response');
    expect((await failureOf(auth.requestOtp('13800138000')))?.kind).toBe('invalid_response');
  });

  it.each([
    ['138 0013-8000', '138****8000'],
    ['(010) 1234-5678', '010****5678'],
    ['12345678', '123****5678'],
    ['1234567', '1234567'],
    ['123 45', '12345'],
  ])('the phone %s shows as %s', async (phone, shown) => {
    const { maskedPhone } = await import('./session');
    expect(maskedPhone(phone)).toBe(shown);
  });

  it('a verified code signs in with the masked phone as the name', async () => {
    const { auth, service } = client({ '/auth/phone/otp/verify': () => json(200, { ok: true, status: 'complete', session: serverSession() }) });
    const session = await auth.verifyOtp({ phone: '138 0013-8000', challengeId: 'ch-1', code: ' 123456 ' });
    expect(service.seen[0].body).toEqual({ challenge_id: 'ch-1', code: '123456', phone: '138 0013-8000' });
    expect(session.user).toMatchObject({ displayName: '138****8000', loginMethod: 'phone' });
    expect(JSON.parse(program.stored()!).user.displayName).toBe('138****8000');
  });

  it.each([
    ['an expired session', { expires_at: nowSeconds() - 1 }],
    ['a blank token', { access_token: ' ' }],
    ['another region', { user: { region: 'intl' } }],
    ['a plan over 128', { user: { plan: 'p'.repeat(129) } }],
    ['an e-mail over 320', { user: { email: 'e'.repeat(321) } }],
  ])('refuses %s as invalid_response', async (_, over) => {
    const { auth } = client({ '/auth/phone/otp/verify': () => json(200, { ok: true, status: 'complete', session: serverSession(over) }) });
    expect((await failureOf(auth.verifyOtp({ phone: '13800138000', challengeId: 'c', code: '1234' })))?.kind).toBe('invalid_response');
    expect(program.stored()).toBeNull();
  });
});

function errors_codes(): Record<string, string> {
  return {
    ERR_CN_AUTH_PHONE_OTP_UNAVAILABLE: 'unavailable',
    ERR_CN_AUTH_PHONE_OTP_BAD_PHONE: 'bad_phone',
    ERR_CN_AUTH_PHONE_OTP_RATE_LIMITED: 'rate_limited',
    ERR_CN_AUTH_PHONE_OTP_SEND_FAILED: 'send_failed',
    ERR_CN_AUTH_PHONE_OTP_BAD_CODE: 'bad_code',
    ERR_CN_AUTH_PHONE_OTP_EXPIRED: 'expired',
    ERR_CN_AUTH_PHONE_OTP_CONSUMED: 'consumed',
    ERR_CN_AUTH_PHONE_OTP_TOO_MANY: 'too_many',
    ERR_CN_AUTH_PHONE_OTP_NOT_FOUND: 'not_found',
    ERR_CN_AUTH_RATE_LIMITED: 'rate_limited',
    ERR_CN_AUTH_BAD_REQUEST: 'bad_request',
    ERR_CN_AUTH_BODY_TOO_LARGE: 'bad_request',
    ERR_CN_AUTH_UNSUPPORTED_MEDIA_TYPE: 'bad_request',
    ERR_CN_AUTH_STORE_UNAVAILABLE: 'unavailable',
    ERR_CN_AUTH_INTERNAL: 'failed',
  };
}

describe('WeChat', () => {
  const opened: string[] = [];
  const openAuthorizeUrl = async (url: string) => void opened.push(url);
  beforeEach(() => {
    opened.length = 0;
    vi.useFakeTimers({ now: Date.UTC(2026, 11, 17, 6, 0, 0) });
  });

  const pollTimes = (service: ReturnType<typeof fakeService>) => {
    const polls = service.seen.filter((r) => r.path === '/auth/wechat/poll').map((r) => r.at);
    return polls.map((at, i) => at - (i === 0 ? service.seen[0].at : polls[i - 1]));
  };

  it('signs in: opens the page, reports progress, polls with the secret and stores the session', async () => {
    const progress: unknown[] = [];
    const { auth, service } = client({
      '/auth/wechat/start': () => wechatStart(),
      '/auth/wechat/poll': [() => pending(), () => json(200, { ok: true, status: 'complete', session: serverSession({ user: { avatar_available: true, avatar_version: 2 } }) })],
    });
    const flow = auth.signInWithWechat({ openAuthorizeUrl, onProgress: (p) => progress.push(p) });
    await vi.advanceTimersByTimeAsync(2000);
    const session = await flow;
    expect(opened).toEqual([AUTHORIZE_URL]);
    expect(service.seen[1].body).toEqual({ flow_id: 'flow-1', poll_secret: 'PS-secret-1' });
    expect(progress).toHaveLength(2);
    expect(progress[0]).toEqual({ status: 'waiting', expiresAt: (nowSeconds() - 2 + 120) * 1000 });
    expect(session.user).toMatchObject({ loginMethod: 'wechat', avatarAvailable: true, avatarVersion: 2 });
    expect(program.token()).toBe('AT-server-1');
  });

  it('ends at 300 s although the service said ten minutes', async () => {
    const { auth } = client({
      '/auth/wechat/start': () => wechatStart({ expires_at: nowSeconds() + 600, poll_interval_ms: 5000 }),
      '/auth/wechat/poll': () => pending({ expires_at: nowSeconds() + 600, poll_interval_ms: 5000 }),
    });
    let outcome: Error | null | undefined;
    void failureOf(auth.signInWithWechat({ openAuthorizeUrl })).then((e) => (outcome = e));
    await vi.advanceTimersByTimeAsync(299_000);
    expect(outcome).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1000);
    expect(outcome).toMatchObject({ name: 'WechatSigninError', kind: 'expired', message: 'wechat sign-in expired' });
  });

  it.each([
    [10, 250],
    [120_000, 60_000],
    [1500.9, 1500],
  ])('poll_interval_ms %s polls every %i ms', async (given, every) => {
    const { auth, service } = client({
      '/auth/wechat/start': () => wechatStart({ poll_interval_ms: given, expires_at: nowSeconds() + 600 }),
      '/auth/wechat/poll': () => pending({ poll_interval_ms: given, expires_at: nowSeconds() + 600 }),
    });
    const flow = failureOf(auth.signInWithWechat({ openAuthorizeUrl }));
    await vi.advanceTimersByTimeAsync(every * 3);
    expect(pollTimes(service).slice(0, 3)).toEqual([every, every, every]);
    vi.setSystemTime(Date.now() + 400_000);
    await vi.advanceTimersByTimeAsync(60_000);
    await flow;
  });

  it.each([['"5"', '5'], ['0', 0], ['absent', undefined]])('poll_interval_ms %s is invalid_response', async (_, given) => {
    const { auth, service } = client({ '/auth/wechat/start': () => wechatStart({ poll_interval_ms: given }) });
    expect((await failureOf(auth.signInWithWechat({ openAuthorizeUrl })))?.kind).toBe('invalid_response');
    expect(opened).toEqual([]);
    expect(service.paths()).toEqual(['/auth/wechat/start']);
  });

  it('Retry-After "2" sets the interval to 2000 ms; 500 and 503 retry at the same pace', async () => {
    const { auth, service } = client({
      '/auth/wechat/start': () => wechatStart({ poll_interval_ms: 300 }),
      '/auth/wechat/poll': [
        () => json(500, { code: 'ERR_CN_AUTH_INTERNAL' }),
        () => json(503, { code: 'ERR_CN_AUTH_STORE_UNAVAILABLE' }),
        () => json(429, { code: 'ERR_CN_AUTH_RATE_LIMITED' }, { 'retry-after': '2' }),
        () => json(410, { code: 'ERR_CN_AUTH_WECHAT_FLOW_EXPIRED' }),
      ],
    });
    const flow = failureOf(auth.signInWithWechat({ openAuthorizeUrl }));
    await vi.advanceTimersByTimeAsync(5000);
    expect(pollTimes(service)).toEqual([300, 300, 300, 2000]);
    expect((await flow)?.kind).toBe('expired');
  });

  it.each([
    [410, { code: 'ERR_CN_AUTH_WECHAT_FLOW_EXPIRED' }, 'expired'],
    [503, { code: 'ERR_CN_AUTH_WECHAT_UNAVAILABLE' }, 'unavailable'],
    [410, {}, 'failed'],
    [200, { ok: true, status: 'pending' }, 'invalid_response'],
    [200, { ok: true, status: 'complete', session: serverSession({ user: { avatar_version: 0 } }) }, 'invalid_response'],
  ])('a poll answered %i %j is %s', async (status, body, kind) => {
    const { auth } = client({ '/auth/wechat/start': () => wechatStart(), '/auth/wechat/poll': () => json(status, body) });
    const flow = failureOf(auth.signInWithWechat({ openAuthorizeUrl }));
    await vi.advanceTimersByTimeAsync(1000);
    expect((await flow)?.kind).toBe(kind);
    expect(program.stored()).toBeNull();
  });

  it.each([
    [503, { code: 'ERR_CN_AUTH_WECHAT_UNAVAILABLE' }, 'unavailable'],
    [200, { ok: true }, 'invalid_response'],
    [201, { ok: false }, 'invalid_response'],
    [500, {}, 'failed'],
  ])('a start answered %i %j is %s', async (status, body, kind) => {
    const { auth } = client({ '/auth/wechat/start': () => json(status, body) });
    expect((await failureOf(auth.signInWithWechat({ openAuthorizeUrl })))?.kind).toBe(kind);
  });

  it('an opening that runs out is open_failed, or expired once the flow has 12 s or less', async () => {
    const never = () => new Promise<void>(() => {});
    const long = client({ '/auth/wechat/start': () => wechatStart() }).auth;
    const first = failureOf(long.signInWithWechat({ openAuthorizeUrl: never }));
    await vi.advanceTimersByTimeAsync(12_000);
    expect((await first)?.kind).toBe('open_failed');
    const short = client({ '/auth/wechat/start': () => wechatStart({ expires_at: nowSeconds() + 10 }) }).auth;
    const second = failureOf(short.signInWithWechat({ openAuthorizeUrl: never }));
    await vi.advanceTimersByTimeAsync(10_000);
    expect((await second)?.kind).toBe('expired');
    const own = client({ '/auth/wechat/start': () => wechatStart() }).auth;
    const third = await failureOf(own.signInWithWechat({ openAuthorizeUrl: async () => Promise.reject(new errors.WechatSigninError('invalid_response')) }));
    expect(third?.kind).toBe('invalid_response');
  });

  it('without an opener the address goes to the system browser', async () => {
    const { auth } = client({ '/auth/wechat/start': () => wechatStart(), '/auth/wechat/poll': () => json(410, { code: 'ERR_CN_AUTH_WECHAT_FLOW_EXPIRED' }) });
    const flow = failureOf(auth.signInWithWechat());
    await vi.advanceTimersByTimeAsync(1000);
    await flow;
    expect(commands('plugin:opener|open_url')[0].args).toEqual({ url: AUTHORIZE_URL });
  });

  it('a raised signal cancels the sleep at once', async () => {
    const controller = new AbortController();
    const { auth, service } = client({ '/auth/wechat/start': () => wechatStart({ poll_interval_ms: 60_000 }) });
    const flow = failureOf(auth.signInWithWechat({ openAuthorizeUrl, signal: controller.signal }));
    await vi.advanceTimersByTimeAsync(10);
    controller.abort();
    expect((await flow)?.kind).toBe('cancelled');
    expect(service.paths()).toEqual(['/auth/wechat/start']);
  });

  it('sign-out while the flow stores puts the old session and token back, and the flow ends cancelled', async () => {
    const old = storedSessionText();
    program.setStored(old);
    program.setToken('AT-stored-0');
    const { auth } = client({
      '/auth/wechat/start': () => wechatStart(),
      '/auth/wechat/poll': () => json(200, { ok: true, status: 'complete', session: serverSession({ access_token: 'AT-wechat' }) }),
    });
    const release = program.hold('store_auth_value');
    const flow = failureOf(auth.signInWithWechat({ openAuthorizeUrl }));
    await vi.advanceTimersByTimeAsync(1000);
    await vi.waitFor(() => expect(commands('store_auth_value')).toHaveLength(1));
    const signOut = auth.signOut();
    release();
    expect((await flow)?.kind).toBe('cancelled');
    await signOut;
    const order = program.log.filter((c) => /store_auth_value|set_proxy_user_token|remove_auth_value/.test(c.command));
    expect(order.map((c) => [c.command, c.args?.value ?? c.args?.token ?? null])).toEqual([
      ['store_auth_value', expect.stringContaining('AT-wechat')],
      ['store_auth_value', old],
      ['set_proxy_user_token', 'AT-stored-0'],
      // Then the sign-out itself.
      ['remove_auth_value', null],
      ['set_proxy_user_token', null],
    ]);
  });

  it('a cancel after the token went over removes the new session when there was none', async () => {
    const controller = new AbortController();
    const { auth } = client({
      '/auth/wechat/start': () => wechatStart(),
      '/auth/wechat/poll': () => json(200, { ok: true, status: 'complete', session: serverSession({ access_token: 'AT-wechat' }) }),
    });
    const release = program.hold('set_proxy_user_token');
    const flow = failureOf(auth.signInWithWechat({ openAuthorizeUrl, signal: controller.signal }));
    await vi.advanceTimersByTimeAsync(1000);
    await vi.waitFor(() => expect(commands('set_proxy_user_token')).toHaveLength(1));
    controller.abort();
    release();
    expect((await flow)?.kind).toBe('cancelled');
    expect(program.stored()).toBeNull();
    expect(program.token()).toBeNull();
  });

  it('a failing put-back is cleanup_failed, with its line', async () => {
    const line = vi.spyOn(console, 'error').mockImplementation(() => {});
    const controller = new AbortController();
    program.setStored(storedSessionText());
    const { auth } = client({
      '/auth/wechat/start': () => wechatStart(),
      '/auth/wechat/poll': () => json(200, { ok: true, status: 'complete', session: serverSession() }),
    });
    const release = program.hold('store_auth_value');
    const flow = failureOf(auth.signInWithWechat({ openAuthorizeUrl, signal: controller.signal }));
    await vi.advanceTimersByTimeAsync(1000);
    await vi.waitFor(() => expect(commands('store_auth_value')).toHaveLength(1));
    controller.abort();
    // The put-back's token step is the only token call: the new token never went over.
    program.fail('set_proxy_user_token');
    release();
    expect((await flow)?.kind).toBe('cleanup_failed');
    expect(line).toHaveBeenCalledWith('[cn-auth] 已取消微信登录的本地 session 补偿失败');
  });

  it('an unreadable old state fails the store as failed', async () => {
    program.fail('get_proxy_user_token');
    const { auth } = client({
      '/auth/wechat/start': () => wechatStart(),
      '/auth/wechat/poll': () => json(200, { ok: true, status: 'complete', session: serverSession() }),
    });
    const flow = failureOf(auth.signInWithWechat({ openAuthorizeUrl }));
    await vi.advanceTimersByTimeAsync(1000);
    expect((await flow)?.kind).toBe('failed');
    expect(program.stored()).toBeNull();
  });
});

describe('the authorisation address', () => {
  const parts = (over: Partial<Record<string, string>> = {}) => {
    const q = { appid: 'wx_app-1', redirect_uri: 'https://kestrelfin.cn/auth/wechat/callback', response_type: 'code', scope: 'snsapi_login', state: 'st-42', ...over };
    return Object.entries(q)
      .map(([k, v]) => `${k}=${encodeURIComponent(v!)}`)
      .join('&');
  };
  const at = (query: string, rest = '#wechat_redirect', origin = 'https://open.weixin.qq.com') => `${origin}/connect/qrconnect?${query}${rest}`;

  it('accepts the exact form, also for a name below the maker domain', async () => {
    const { isSafeAuthorizeUrl } = await import('./session');
    expect(isSafeAuthorizeUrl(AUTHORIZE_URL)).toBe(true);
    expect(isSafeAuthorizeUrl(at(parts({ redirect_uri: 'https://id.kestrelfin.cn/cb' })))).toBe(true);
  });

  it.each([
    ['keys reordered', at('redirect_uri=https%3A%2F%2Fkestrelfin.cn%2Fcb&appid=wx1&response_type=code&scope=snsapi_login&state=s')],
    ['no fragment', at(parts(), '')],
    ['another fragment', at(parts(), '#x')],
    ['a key added', at(`${parts()}&lang=cn`)],
    ['a key twice', at(`${parts()}&state=s2`)],
    ['an http redirect', at(parts({ redirect_uri: 'http://kestrelfin.cn/cb' }))],
    ['a redirect on evilkestrelfin.cn', at(parts({ redirect_uri: 'https://evilkestrelfin.cn/cb' }))],
    ['a redirect with a query', at(parts({ redirect_uri: 'https://kestrelfin.cn/cb?x=1' }))],
    ['a redirect with a port', at(parts({ redirect_uri: 'https://kestrelfin.cn:8443/cb' }))],
    ['a port', at(parts(), '#wechat_redirect', 'https://open.weixin.qq.com:8443')],
    ['a user name', at(parts(), '#wechat_redirect', 'https://me@open.weixin.qq.com')],
    ['another host', at(parts(), '#wechat_redirect', 'https://open.weixin.qq.com.evil.cn')],
    ['text unlike its normalised form', AUTHORIZE_URL.replace('open.weixin', 'OPEN.weixin')],
    ['the default port written out', AUTHORIZE_URL.replace('qq.com/', 'qq.com:443/')],
    ['another scope', at(parts({ scope: 'snsapi_userinfo' }))],
    ['a state with a blank', at(parts({ state: 'a b' }))],
  ])('refuses %s, as invalid_response before the page opens', async (_, url) => {
    const { isSafeAuthorizeUrl } = await import('./session');
    expect(isSafeAuthorizeUrl(url)).toBe(false);
    const opener = vi.fn(async () => {});
    const { auth } = client({ '/auth/wechat/start': () => wechatStart({ authorize_url: url }) });
    expect((await failureOf(auth.signInWithWechat({ openAuthorizeUrl: opener })))?.kind).toBe('invalid_response');
    expect(opener).not.toHaveBeenCalled();
  });
});

describe('avatar, client version and sign-out', () => {
  const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47]);
  const image = (type: string, body: BodyInit | null, headers: Record<string, string> = {}) => () =>
    new Response(body, { status: 200, headers: { 'content-type': type, ...headers } });

  it('fetches the avatar with the bearer token', async () => {
    program.setStored(storedSessionText());
    const { auth, service } = client({ '/auth/profile/avatar': image('image/png; charset=binary', png) });
    const blob = await auth.getProfileAvatar();
    expect(blob?.type).toBe('image/png');
    expect(blob?.size).toBe(4);
    expect(service.seen[0].headers).toMatchObject({ accept: 'image/webp,image/png,image/jpeg', authorization: 'Bearer AT-stored-0' });
  });

  it.each([
    ['image/gif', image('image/gif', png)],
    ['600 KiB', image('image/webp', new Uint8Array(600 * 1024))],
    ['content-length "12a"', image('image/jpeg', png, { 'content-length': '12a' })],
    ['an empty body', image('image/png', new Uint8Array(0))],
    ['a failed status', () => new Response(png, { status: 404, headers: { 'content-type': 'image/png' } })],
    ['a transport error', () => Promise.reject(new TypeError('Failed to fetch'))],
  ])('gives no avatar for %s', async (_, route) => {
    program.setStored(storedSessionText());
    const { auth } = client({ '/auth/profile/avatar': route });
    expect(await auth.getProfileAvatar()).toBeNull();
  });

  it('asks for no avatar the user does not have', async () => {
    program.setStored(storedSessionText({}, { avatarAvailable: undefined }));
    const { auth, service } = client({});
    expect(await auth.getProfileAvatar()).toBeNull();
    expect(service.seen).toHaveLength(0);
  });

  it('reports the client version with the token, and fails without a session or on a bad status', async () => {
    program.setStored(storedSessionText());
    const { auth, service } = client({ '/auth/client-version': [() => new Response(null, { status: 204 }), () => new Response(null, { status: 502 })] });
    await auth.reportClientVersion({ version: '0.2.8', platform: 'windows' });
    expect(service.seen[0]).toMatchObject({ method: 'POST', body: { app_version: '0.2.8', platform: 'windows' } });
    expect(service.seen[0].headers.authorization).toBe('Bearer AT-stored-0');
    expect((await failureOf(auth.reportClientVersion({ version: '0.2.8', platform: 'windows' })))?.message).toBe('client version report failed (502)');
    program.setStored(null);
    expect((await failureOf(auth.reportClientVersion({ version: '0.2.8', platform: 'windows' })))?.message).toBe('no session for client version report');
  });

  it('signs out: the session removed, then the token cleared; a failed removal keeps both and rejects', async () => {
    program.setStored(storedSessionText());
    program.setToken('AT-stored-0');
    const { auth } = client({});
    program.fail('remove_auth_value', 1);
    expect((await failureOf(auth.signOut()))?.message).toBe(mod.TEXT.signOutFailed);
    expect(program.token()).toBe('AT-stored-0');
    await auth.signOut();
    expect(program.stored()).toBeNull();
    expect(program.token()).toBeNull();
  });

  it('a sign-out overtaken by a sign-in does nothing', async () => {
    program.setStored(storedSessionText());
    const release = program.hold('get_auth_value');
    const { auth } = client({ '/auth/login': () => json(200, { ok: true, session: serverSession({ access_token: 'AT-new' }) }) });
    // The read holds the lock, so the sign-out waits behind it while a sign-in starts.
    const reading = auth.getSession();
    const signOut = auth.signOut();
    const signIn = auth.signInWithPassword('a@x.cn', 'pw');
    release();
    await reading;
    await signOut;
    await signIn;
    expect(commands('remove_auth_value')).toHaveLength(0);
    expect(program.token()).toBe('AT-new');
  });
});

describe('secrets', () => {
  it('no token, password, code or poll secret reaches a console line or an error message', async () => {
    const lines: unknown[][] = [];
    for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) {
      vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void lines.push(args));
    }
    vi.useFakeTimers();
    program.setStored(storedSessionText());
    program.fail('store_auth_value');
    program.fail('set_proxy_user_token');
    const { auth } = client({
      '/auth/login': () => json(401, { ok: false }),
      '/auth/refresh': () => json(500, {}),
      '/auth/phone/otp/verify': () => json(400, { code: 'ERR_CN_AUTH_PHONE_OTP_BAD_CODE' }),
      '/auth/wechat/start': () => wechatStart(),
      '/auth/wechat/poll': () => json(200, { ok: true, status: 'complete', session: serverSession({ access_token: 'AT-wechat' }) }),
    });
    const outcomes = await Promise.all([
      failureOf(auth.signInWithPassword('a@x.cn', 'PW-secret')),
      failureOf(auth.refresh()),
      failureOf(auth.verifyOtp({ phone: '13800138000', challengeId: 'CH-secret', code: '918273' })),
    ]);
    const wechat = failureOf(auth.signInWithWechat({ openAuthorizeUrl: async () => {} }));
    await vi.advanceTimersByTimeAsync(2000);
    outcomes.push(await wechat);
    const said = JSON.stringify([lines, outcomes.map((e) => e && String(e.message))]);
    for (const secret of ['AT-', 'RT-', 'PW-secret', 'CH-secret', '918273', 'PS-secret']) expect(said).not.toContain(secret);
  });
});
