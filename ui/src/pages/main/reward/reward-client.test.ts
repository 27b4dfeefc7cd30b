import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { deferred, fakeProgram, fakeService, json, storedSessionText, type ProgramDouble, type Route } from '../account/testing';
import { RewardFailure } from './reward-answers';

type ClientModule = typeof import('../account/auth-client');

let mod: ClientModule;
let program: ProgramDouble;

beforeEach(async () => {
  vi.resetModules();
  mod = await import('../account/auth-client');
  program = fakeProgram();
  program.setStored(storedSessionText());
});

afterEach(() => {
  vi.useRealTimers();
});

function client(routes: Record<string, Route | Route[]>) {
  const service = fakeService(routes);
  return { auth: new mod.AuthClient({ invoke: program.invoke, fetch: service.fetch }), service };
}

const STATUS = {
  ok: true,
  state: 'locked',
  progress_chars: 1200,
  threshold_chars: 5000,
  quota: 10_000_000,
  period_key: '2026-12',
  anchor_model: 'deepseek-v4-flash',
  claimable_now: false,
};
const CLAIM = { ok: true, redemption_code: 'RM-CODE-1', quota: 10_000_000, period_key: '2026-12', anchor_model: 'deepseek-v4-pro', replayed: false };

// An answer whose headers and text are exactly as given (a real Response may fix its length).
function raw(status: number, text: string, headers: Record<string, string> = {}): Response {
  return { status, ok: status === 200, headers: new Headers(headers), text: async () => text } as unknown as Response;
}

// The failure's kind (the class is the module's own: each test imports the client afresh).
async function kindOf(p: Promise<unknown>): Promise<string> {
  return p.then(
    () => 'succeeded',
    (e: unknown) => {
      expect((e as Error).message).toBe(`reward request failed: ${(e as RewardFailure).kind}`);
      return (e as RewardFailure).kind;
    },
  );
}

describe('reward answers read strictly', () => {
  it.each<[string, Route]>([
    ['period month 13', () => json(200, { ...STATUS, period_key: '2026-13' })],
    ['period month 00', () => json(200, { ...STATUS, period_key: '2026-00' })],
    ['a 17-character period', () => json(200, { ...STATUS, period_key: '2026-12-aaaaaaaaa' })],
    ['a code with a trailing blank', () => json(200, { ...STATUS, state: 'claimed', redemption_code: 'RM-CODE-1 ' })],
    ['a 129-character code', () => json(200, { ...STATUS, state: 'claimed', redemption_code: 'c'.repeat(129) })],
    ['a model with a tab', () => json(200, { ...STATUS, anchor_model: 'deepseek\tv4' })],
    ['a model with DEL', () => json(200, { ...STATUS, anchor_model: 'deepseek\u007f' })],
    ['an empty model', () => json(200, { ...STATUS, anchor_model: '' })],
    ['a 65-character model', () => json(200, { ...STATUS, anchor_model: 'm'.repeat(65) })],
    ['a 9000-character body', () => raw(200, JSON.stringify({ ...STATUS, pad: 'x'.repeat(9000) }))],
    ['Content-Length "12a"', () => raw(200, JSON.stringify(STATUS), { 'content-length': '12a' })],
    ['Content-Length "1e3"', () => raw(200, JSON.stringify(STATUS), { 'content-length': '1e3' })],
    ['Content-Length "8193"', () => raw(200, JSON.stringify(STATUS), { 'content-length': '8193' })],
    ['claimable_now missing', () => json(200, { ...STATUS, claimable_now: undefined })],
    ['campaign_ended not a boolean', () => json(200, { ...STATUS, campaign_ended: 'no' })],
    ['progress 1.5', () => json(200, { ...STATUS, progress_chars: 1.5 })],
    ['a negative threshold', () => json(200, { ...STATUS, threshold_chars: -1 })],
    ['a quota past the safe integers', () => json(200, { ...STATUS, quota: 2 ** 53 })],
    ['ok false with 200', () => json(200, { ...STATUS, ok: false })],
    ['an unknown state', () => json(200, { ...STATUS, state: 'pending' })],
    ['a body that is not JSON', () => raw(200, 'not json')],
  ])('a status with %s is network', async (_, route) => {
    const { auth } = client({ '/auth/reward/status': route });
    expect(await kindOf(auth.getRewardStatus())).toBe('network');
  });

  it.each<[string, Record<string, unknown>]>([
    ['no code', { redemption_code: undefined }],
    ['a code with a leading blank', { redemption_code: ' RM' }],
    ['replayed missing', { replayed: undefined }],
    ['a bad period', { period_key: '26-12' }],
  ])('a claim answer with %s is network', async (_, change) => {
    const { auth } = client({ '/auth/reward/claim': () => json(200, { ...CLAIM, ...change }) });
    expect(await kindOf(auth.claimReward())).toBe('network');
  });

  it('reads a valid status, keeping the code only for claimed and reading an absent end as false', async () => {
    const { auth } = client({
      '/auth/reward/status': [
        () => json(200, { ...STATUS, redemption_code: 'RM-NOT-YET' }, { 'content-length': String(JSON.stringify({ ...STATUS, redemption_code: 'RM-NOT-YET' }).length) }),
        () => json(200, { ...STATUS, state: 'claimed', redemption_code: 'RM-CODE-1', campaign_ended: true, claimable_now: true }),
      ],
    });
    expect(await auth.getRewardStatus()).toEqual({
      state: 'locked',
      progressChars: 1200,
      thresholdChars: 5000,
      quota: 10_000_000,
      periodKey: '2026-12',
      anchorModel: 'deepseek-v4-flash',
      campaignEnded: false,
      claimableNow: false,
      redemptionCode: null,
    });
    expect(await auth.getRewardStatus()).toMatchObject({ state: 'claimed', redemptionCode: 'RM-CODE-1', campaignEnded: true });
  });

  it('reads a claim answer', async () => {
    const { auth } = client({ '/auth/reward/claim': () => json(200, { ...CLAIM, replayed: true }) });
    expect(await auth.claimReward()).toEqual({ redemptionCode: 'RM-CODE-1', quota: 10_000_000, periodKey: '2026-12', anchorModel: 'deepseek-v4-pro', replayed: true });
  });
});

describe('reward failure kinds', () => {
  it.each([
    ['ERR_REWARD_UNAVAILABLE', 'unavailable'],
    ['ERR_REWARD_INELIGIBLE', 'ineligible'],
    ['ERR_REWARD_LOCKED', 'locked'],
    ['ERR_REWARD_IN_PROGRESS', 'in_progress'],
    ['ERR_REWARD_ISSUE_FAILED', 'issue_failed'],
    ['ERR_REWARD_CAMPAIGN_ENDED', 'campaign_ended'],
    ['ERR_REWARD_ALREADY_CLAIMED', 'already_claimed'],
    ['ERR_CN_AUTH_RATE_LIMITED', 'rate_limited'],
    ['ERR_CN_AUTH_BAD_TOKEN', 'unauthorized'],
    ['ERR_CN_AUTH_STORE_UNAVAILABLE', 'unavailable'],
  ])('code %s is %s whatever the status', async (code, kind) => {
    // 401 and 503 would say otherwise: the code decides first.
    const { auth } = client({ '/auth/reward/claim': () => json(code === 'ERR_CN_AUTH_BAD_TOKEN' ? 503 : 401, { ok: false, code }) });
    expect(await kindOf(auth.claimReward())).toBe(kind);
  });

  it.each([
    [401, 'unauthorized'],
    [403, 'unauthorized'],
    [429, 'rate_limited'],
    [503, 'unavailable'],
    [502, 'issue_failed'],
    [500, 'unknown'],
    [404, 'unknown'],
  ])('HTTP %i with an unknown code is %s', async (status, kind) => {
    const { auth } = client({ '/auth/reward/status': () => json(status, { ok: false, code: 'ERR_SOMETHING_NEW' }) });
    expect(await kindOf(auth.getRewardStatus())).toBe(kind);
  });

  it('an error status with a body that is not JSON maps by the status', async () => {
    const { auth } = client({ '/auth/reward/status': () => raw(429, '<html>busy</html>') });
    expect(await kindOf(auth.getRewardStatus())).toBe('rate_limited');
  });

  it.each([
    ['no stored session', null],
    ['a session without a token', storedSessionText({ accessToken: '' })],
  ])('%s is unauthorized with no request made', async (_, stored) => {
    program.setStored(stored);
    const { auth, service } = client({ '/auth/reward/status': () => json(200, STATUS), '/auth/reward/claim': () => json(200, CLAIM) });
    expect(await kindOf(auth.getRewardStatus())).toBe('unauthorized');
    expect(await kindOf(auth.claimReward())).toBe('unauthorized');
    expect(service.seen).toHaveLength(0);
  });
});

describe('reward requests', () => {
  it('send the stored token, ask for JSON, bypass the cache, and claim by POST without a body', async () => {
    const { auth, service } = client({ '/auth/reward/status': () => json(200, STATUS), '/auth/reward/claim': () => json(200, CLAIM) });
    await auth.getRewardStatus();
    await auth.claimReward();
    expect(service.seen.map((r) => [r.method, r.url, r.headers, r.body])).toEqual([
      ['GET', 'https://api.voxella.test/api/auth/reward/status', { accept: 'application/json', authorization: 'Bearer AT-stored-0' }, undefined],
      ['POST', 'https://api.voxella.test/api/auth/reward/claim', { accept: 'application/json', authorization: 'Bearer AT-stored-0' }, undefined],
    ]);
    const inits = (service.fetch as unknown as { mock: { calls: [unknown, RequestInit][] } }).mock.calls.map(([, init]) => init);
    expect(inits.map((i) => i.cache)).toEqual(['no-store', 'no-store']);
  });

  it.each([
    ['an http base off this machine', 'http://api.voxella.test/api'],
    ['no base address', ''],
  ])('with %s fail network and send nothing', async (_, base) => {
    program.base = base;
    const { auth, service } = client({ '/auth/reward/status': () => json(200, STATUS) });
    expect(await kindOf(auth.getRewardStatus())).toBe('network');
    expect(service.seen).toHaveLength(0);
  });

  it('a loopback http base is used', async () => {
    program.base = 'http://127.0.0.1:4100/api/';
    const { auth, service } = client({ '/auth/reward/status': () => json(200, STATUS) });
    await auth.getRewardStatus();
    expect(service.seen[0].url).toBe('http://127.0.0.1:4100/api/auth/reward/status');
  });

  it('a transport error is network', async () => {
    const { auth } = client({ '/auth/reward/status': () => Promise.reject(new TypeError('failed to fetch')) });
    expect(await kindOf(auth.getRewardStatus())).toBe('network');
  });

  it.each([
    ['status', '/auth/reward/status', 8000],
    ['claim', '/auth/reward/claim', 20_000],
  ] as const)('the %s request is aborted after its bound, as network', async (name, path, bound) => {
    vi.useFakeTimers();
    const never = deferred<Response>();
    const { auth, service } = client({ [path]: () => never.promise });
    const outcome = kindOf(name === 'status' ? auth.getRewardStatus() : auth.claimReward());
    // vi.waitFor would move the fake clock: let the reads before the request run instead.
    for (let i = 0; i < 50 && service.seen.length === 0; i++) await Promise.resolve();
    expect(service.seen).toHaveLength(1);
    let settled = false;
    void outcome.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(bound - 1);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe('network');
  });
});
