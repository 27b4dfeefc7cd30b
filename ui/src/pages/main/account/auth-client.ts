// The page's client of the account service. Every request goes to the program's base address
// (read again each time) and only when that address is safe for secrets; the stored session is
// read and written one operation at a time, and the last started sign-in, refresh or sign-out
// is the one that may store.
import { isSafeServiceUrl } from '../../../lib/service-url';
import {
  PhoneOtpError,
  WechatSigninError,
  phoneFailure,
  wechatFailure,
  type PhoneOtpKind,
} from './auth-errors';
import {
  LIMITS,
  bodyObject,
  isObject,
  isSafeAuthorizeUrl,
  mapServerSession,
  maskedPhone,
  storedSession,
  strictSession,
  validExpiresAt,
  type Json,
  type Session,
  type User,
} from './session';
import {
  acceptableLength,
  jsonOrNull,
  MAX_BODY_CHARS,
  readRewardClaim,
  readRewardStatus,
  RewardFailure,
  rewardFailureKind,
  type RewardClaim,
  type RewardStatus,
} from '../reward/reward-answers';

export type Invoke = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;

export const REGION = 'cn';
export const SESSION_NAME = 'cn-session';
const SESSION_KEY = { region: REGION, name: SESSION_NAME };

export const TIMEOUTS_MS = { capabilities: 8000, password: 15_000, phone: 15_000, wechat: 12_000, wechatOpen: 12_000 };
export type TimeoutName = keyof typeof TIMEOUTS_MS;
export const WECHAT_LIFETIME_MS = 300_000;
export const REWARD_TIMEOUTS_MS = { status: 8000, claim: 20_000 } as const;
export const POLL_MIN_MS = 250;
export const POLL_MAX_MS = 60_000;
export const AVATAR_MAX_BYTES = 524_288;
const AVATAR_TYPES = new Set(['image/jpeg', 'image/png', 'image/webp']);
const SUCCESS = (status: number) => status >= 200 && status < 300;

export const TEXT = {
  superseded: 'auth operation superseded',
  timedOut: 'failed to fetch: auth request timed out',
  transport: 'failed to fetch',
  noRefresh: 'no session to refresh',
  noReportSession: 'no session for client version report',
  capabilities: 'auth capabilities unavailable',
  signOutFailed: 'sign-out failed: the stored session could not be removed',
} as const;

export const LINES = {
  storeFailed: '[cn-auth] keychain 持久化 session 失败（登录仍有效，重启需重登）',
  handoverFailed: '[cn-auth] access token not handed to the program: voice and agent usage of this run may lack attribution',
  putBackFailed: '[cn-auth] 已取消微信登录的本地 session 补偿失败',
} as const;

// One lock and one generation counter for the whole page: the sign-in overlay makes a fresh
// client each time it opens, and an older client's operations must still lose to a newer one.
let chain: Promise<unknown> = Promise.resolve();
let generation = 0;
const sessionListeners = new Set<(session: Session | null) => void>();

function locked<T>(work: () => Promise<T>): Promise<T> {
  const run = chain.then(work, work);
  chain = run.catch(() => undefined);
  return run;
}
const nextGeneration = (): number => ++generation;
const isLatest = (mine: number): boolean => mine === generation;

/** Called with each session this page stored (even where the keychain failed) and null on sign-out. */
export function onSessionStored(listener: (session: Session | null) => void): () => void {
  sessionListeners.add(listener);
  return () => sessionListeners.delete(listener);
}
function announce(session: Session | null): void {
  for (const listener of sessionListeners) {
    try {
      listener(session);
    } catch {
      // A listener's trouble is its own.
    }
  }
}

export interface Capabilities {
  password: boolean;
  wechat: boolean;
  phoneOtp: boolean;
}

export interface OtpChallenge {
  challenge_id: string;
  expires_at: number;
  resend_after_ms: number;
}

export interface WechatProgress {
  status: 'waiting';
  expiresAt: number;
}

export interface WechatOptions {
  signal?: AbortSignal;
  onProgress?: (progress: WechatProgress) => void;
  /** Shows the authorisation page; without it the address opens in the system browser. */
  openAuthorizeUrl?: (url: string, options: { signal?: AbortSignal }) => Promise<void>;
}

export interface AuthClientOptions {
  invoke: Invoke;
  fetch?: typeof fetch;
  /** Overrides of the request limits, each clamped to 1 .. 60 000 ms. */
  timeoutsMs?: Partial<Record<TimeoutName, number>>;
}

interface Answer {
  status: number;
  headers: Headers;
  body: Json;
  /** The body was JSON (of any shape). */
  json: boolean;
}

class Timeout extends Error {}
class Cancelled extends Error {}

const clampTimeout = (ms: number): number => Math.min(60_000, Math.max(1, Math.floor(ms)));
const clampInterval = (ms: number): number => Math.min(POLL_MAX_MS, Math.max(POLL_MIN_MS, ms));

/** The poll interval of an answer, or null when it is not a finite number above 0. */
function pollInterval(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? clampInterval(Math.floor(v)) : null;
}

function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(new Cancelled());
    const onAbort = () => {
      clearTimeout(timer);
      reject(new Cancelled());
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

export class AuthClient {
  private readonly invoke: Invoke;
  private readonly fetchFn: typeof fetch;
  private readonly timeouts: Record<TimeoutName, number>;

  constructor(options: AuthClientOptions) {
    this.invoke = options.invoke;
    this.fetchFn = options.fetch ?? ((input, init) => fetch(input, init));
    this.timeouts = { ...TIMEOUTS_MS };
    for (const [name, ms] of Object.entries(options.timeoutsMs ?? {})) {
      if (typeof ms === 'number' && Number.isFinite(ms)) this.timeouts[name as TimeoutName] = clampTimeout(ms);
    }
  }

  // The endpoint's address, or null when the base address is missing or not safe for secrets.
  private async endpoint(path: string): Promise<string | null> {
    let base: unknown;
    try {
      base = await this.invoke<unknown>('get_agent_proxy_base_url');
    } catch {
      return null;
    }
    if (typeof base !== 'string') return null;
    const trimmed = base.replace(/\/+$/, '');
    return trimmed !== '' && isSafeServiceUrl(trimmed) ? trimmed + path : null;
  }

  // The request and its body within `ms`; a raised `signal` ends it as Cancelled, the timer as
  // Timeout, anything else of the transport as itself.
  private async bounded(url: string, init: RequestInit, ms: number, signal?: AbortSignal): Promise<Answer> {
    if (signal?.aborted) throw new Cancelled();
    const controller = new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;
    let onAbort: (() => void) | undefined;
    const stop = new Promise<never>((_, reject) => {
      timer = setTimeout(() => {
        controller.abort();
        reject(new Timeout());
      }, Math.max(1, ms));
      onAbort = () => {
        controller.abort();
        reject(new Cancelled());
      };
      signal?.addEventListener('abort', onAbort, { once: true });
    });
    const request = (async () => {
      const res = await this.fetchFn(url, { ...init, signal: controller.signal, cache: 'no-store' });
      const text = await res.text();
      let json = true;
      try {
        JSON.parse(text);
      } catch {
        json = false;
      }
      return { status: res.status, headers: res.headers, body: bodyObject(text), json };
    })();
    try {
      return await Promise.race([request, stop]);
    } catch (e) {
      if (signal?.aborted) throw new Cancelled();
      throw e;
    } finally {
      clearTimeout(timer);
      if (onAbort) signal?.removeEventListener('abort', onAbort);
      request.catch(() => undefined);
    }
  }

  private post(body: unknown, token?: string): RequestInit {
    const headers: Record<string, string> = { 'content-type': 'application/json' };
    if (token !== undefined) headers.authorization = `Bearer ${token}`;
    return { method: 'POST', headers, body: JSON.stringify(body) };
  }

  // -- Storage ---------------------------------------------------------------------------------

  private async readStoredText(): Promise<string | null> {
    const raw = await this.invoke<unknown>('get_auth_value', SESSION_KEY);
    return typeof raw === 'string' ? raw : null;
  }

  private async readStored(): Promise<Session | null> {
    return locked(async () => {
      try {
        return storedSession(await this.readStoredText());
      } catch {
        return null;
      }
    });
  }

  private async writeAndHandOver(session: Session): Promise<void> {
    try {
      await this.invoke('store_auth_value', { ...SESSION_KEY, value: JSON.stringify(session) });
    } catch {
      console.error(LINES.storeFailed);
    }
  }

  private async handOver(token: string | null, line = true): Promise<void> {
    try {
      await this.invoke('set_proxy_user_token', { token });
    } catch {
      if (line) console.error(LINES.handoverFailed);
    }
  }

  private store(mine: number, session: Session): Promise<Session> {
    return locked(async () => {
      if (!isLatest(mine)) throw new Error(TEXT.superseded);
      await this.writeAndHandOver(session);
      await this.handOver(session.accessToken);
      announce(session);
      return session;
    });
  }

  async getSession(): Promise<Session | null> {
    return locked(async () => {
      let session: Session | null;
      try {
        session = storedSession(await this.readStoredText());
      } catch {
        return null;
      }
      if (session) await this.handOver(session.accessToken, false);
      return session;
    });
  }

  // -- Capabilities and password calls ---------------------------------------------------------

  async getCapabilities(): Promise<Capabilities> {
    try {
      const url = await this.endpoint('/auth/capabilities');
      if (!url) throw new Error(TEXT.capabilities);
      const a = await this.bounded(url, { method: 'GET', headers: { accept: 'application/json' } }, this.timeouts.capabilities);
      if (!SUCCESS(a.status) || !a.json) throw new Error(TEXT.capabilities);
      return { password: a.body.password === true, wechat: a.body.wechat === true, phoneOtp: a.body.phone_otp === true };
    } catch {
      throw new Error(TEXT.capabilities);
    }
  }

  private async passwordCall(path: string, body: Json, mine: number, finish: (s: Session) => Session): Promise<Session> {
    const url = await this.endpoint(path);
    if (!url) throw new Error(TEXT.transport);
    let a: Answer;
    try {
      a = await this.bounded(url, this.post(body), this.timeouts.password);
    } catch (e) {
      if (e instanceof Timeout) throw new Error(TEXT.timedOut);
      throw new Error(e instanceof Error && e.message ? e.message : TEXT.transport);
    }
    const session = SUCCESS(a.status) && a.json && a.body.ok === true ? mapServerSession(a.body.session) : null;
    if (!session) {
      const said = typeof a.body.error === 'string' && a.body.error.trim() !== '' ? a.body.error : '';
      throw new Error(said || `cn auth request failed (HTTP ${a.status})`);
    }
    return this.store(mine, finish(session));
  }

  private emailSession(email: string): (s: Session) => Session {
    return (s) => ({ ...s, user: { ...s.user, loginMethod: 'email', displayName: s.user.displayName ?? (email.trim() || undefined) } });
  }

  signUpWithPassword(email: string, password: string): Promise<Session> {
    const mine = nextGeneration();
    return this.passwordCall('/auth/register', { email, password }, mine, this.emailSession(email));
  }

  signInWithPassword(email: string, password: string): Promise<Session> {
    const mine = nextGeneration();
    return this.passwordCall('/auth/login', { email, password }, mine, this.emailSession(email));
  }

  async refresh(): Promise<Session> {
    const mine = nextGeneration();
    const old = await this.readStored();
    if (!old || typeof old.refreshToken !== 'string' || old.refreshToken === '') throw new Error(TEXT.noRefresh);
    return this.passwordCall('/auth/refresh', { refresh_token: old.refreshToken }, mine, (s) => {
      const user: User = { ...s.user };
      if (old.user.loginMethod) user.loginMethod = old.user.loginMethod;
      else delete user.loginMethod;
      if (user.displayName === undefined && old.user.displayName) user.displayName = old.user.displayName;
      if (user.avatarAvailable === undefined && old.user.avatarAvailable === true) user.avatarAvailable = true;
      if (user.avatarVersion === undefined && Number.isSafeInteger(old.user.avatarVersion)) user.avatarVersion = old.user.avatarVersion;
      return { ...s, user };
    });
  }

  // -- Phone code ------------------------------------------------------------------------------

  private async phoneCall(path: string, body: Json): Promise<Answer> {
    const url = await this.endpoint(path);
    if (!url) throw new PhoneOtpError('network');
    try {
      return await this.bounded(url, this.post(body), this.timeouts.phone);
    } catch {
      throw new PhoneOtpError('network');
    }
  }

  private static checkPhone(phone: unknown): asserts phone is string {
    if (typeof phone !== 'string' || phone.trim() === '' || phone.length > LIMITS.phone) throw new PhoneOtpError('bad_phone');
  }

  async requestOtp(phone: string): Promise<OtpChallenge> {
    AuthClient.checkPhone(phone);
    const a = await this.phoneCall('/auth/phone/otp/start', { phone });
    if (a.status !== 201) throw phoneFailure(a.status, a.body, a.headers.get('retry-after'));
    const { challenge_id, expires_at, resend_after_ms } = a.body;
    const ok =
      a.body.ok === true &&
      typeof challenge_id === 'string' &&
      challenge_id !== '' &&
      challenge_id.length <= LIMITS.flowText &&
      validExpiresAt(expires_at) &&
      Number.isSafeInteger(resend_after_ms) &&
      (resend_after_ms as number) >= 0 &&
      (resend_after_ms as number) <= 3_600_000;
    if (!ok) throw new PhoneOtpError('invalid_response');
    return { challenge_id, expires_at, resend_after_ms: resend_after_ms as number };
  }

  async verifyOtp({ phone, challengeId, code }: { phone: string; challengeId: string; code: string }): Promise<Session> {
    AuthClient.checkPhone(phone);
    const trimmed = typeof code === 'string' ? code.trim() : '';
    if (!/^\d{4,6}$/.test(trimmed)) throw new PhoneOtpError('bad_code');
    const mine = nextGeneration();
    const a = await this.phoneCall('/auth/phone/otp/verify', { challenge_id: challengeId, code: trimmed, phone });
    if (a.status !== 200) throw phoneFailure(a.status, a.body, a.headers.get('retry-after'));
    const session = a.body.ok === true && a.body.status === 'complete' ? strictSession(a.body.session, Date.now(), false) : null;
    if (!session) throw new PhoneOtpError('invalid_response');
    session.user.loginMethod = 'phone';
    if (!session.user.displayName) session.user.displayName = maskedPhone(phone);
    return this.store(mine, session);
  }

  // -- WeChat ----------------------------------------------------------------------------------

  async signInWithWechat(options: WechatOptions = {}): Promise<Session> {
    const { signal } = options;
    const mine = nextGeneration();
    const fail = (kind: ConstructorParameters<typeof WechatSigninError>[0]) => new WechatSigninError(kind);
    const owned = () => {
      if (signal?.aborted || !isLatest(mine)) throw fail('cancelled');
    };
    const progress = (expiresAt: number) => {
      try {
        options.onProgress?.({ status: 'waiting', expiresAt });
      } catch {
        // The caller's display is its own.
      }
    };
    // A request within `ms`; `onTimeout` names what running out means.
    const call = async (path: string, body: Json, ms: number, onTimeout: () => WechatSigninError): Promise<Answer> => {
      const url = await this.endpoint(path);
      if (!url) throw signal?.aborted ? fail('cancelled') : fail('network');
      try {
        return await this.bounded(url, this.post(body), ms, signal);
      } catch (e) {
        if (e instanceof Cancelled || signal?.aborted) throw fail('cancelled');
        if (e instanceof Timeout) throw onTimeout();
        throw fail('network');
      }
    };

    owned();
    const start = await call('/auth/wechat/start', {}, this.timeouts.wechat, () => fail('network'));
    owned();
    if (start.status !== 201 || start.body.ok !== true) throw start.status === 201 ? fail('invalid_response') : wechatFailure(start.status, start.body);
    const { flow_id: flowId, poll_secret: pollSecret, authorize_url: authorizeUrl } = start.body;
    const flowText = (v: unknown): v is string => typeof v === 'string' && v !== '' && v.length <= LIMITS.flowText;
    if (!flowText(flowId) || !flowText(pollSecret) || !isSafeAuthorizeUrl(authorizeUrl)) throw fail('invalid_response');
    if (!validExpiresAt(start.body.expires_at)) throw fail('invalid_response');
    let deadline = Math.min(start.body.expires_at * 1000, Date.now() + WECHAT_LIFETIME_MS);
    let interval = pollInterval(start.body.poll_interval_ms);
    if (interval === null) throw fail('invalid_response');
    if (deadline <= Date.now()) throw fail('expired');

    owned();
    const left = deadline - Date.now();
    if (left <= 0) throw fail('expired');
    await this.openPage(authorizeUrl as string, Math.min(this.timeouts.wechatOpen, left), left, options);
    owned();
    progress(deadline);

    for (;;) {
      owned();
      if (deadline - Date.now() <= 0) throw fail('expired');
      try {
        await sleep(Math.min(interval, deadline - Date.now()), signal);
      } catch {
        throw fail('cancelled');
      }
      owned();
      if (Date.now() >= deadline) throw fail('expired');
      const remaining = deadline - Date.now();
      if (remaining <= 0) throw fail('expired');
      const limit = Math.min(this.timeouts.wechat, remaining);
      const a = await call('/auth/wechat/poll', { flow_id: flowId, poll_secret: pollSecret }, limit, () =>
        fail(remaining <= this.timeouts.wechat ? 'expired' : 'network'),
      );
      owned();
      if (Date.now() >= deadline) throw fail('expired');

      if (a.status === 202 && a.body.ok === true && a.body.status === 'pending') {
        if (!validExpiresAt(a.body.expires_at)) throw fail('invalid_response');
        deadline = Math.min(deadline, a.body.expires_at * 1000);
        if (deadline <= Date.now()) throw fail('expired');
        interval = pollInterval(a.body.poll_interval_ms);
        if (interval === null) throw fail('invalid_response');
        progress(deadline);
        continue;
      }
      if (a.status === 200 && a.body.ok === true && a.body.status === 'complete' && isObject(a.body.session)) {
        const session = strictSession(a.body.session, Date.now(), true);
        if (!session) throw fail('invalid_response');
        session.user.loginMethod = 'wechat';
        owned();
        return this.storeWechat(session, owned);
      }
      if (a.status === 429 && a.body.code === 'ERR_CN_AUTH_RATE_LIMITED') {
        const seconds = Number(a.headers.get('retry-after') ?? '');
        if (a.headers.get('retry-after') !== null && Number.isFinite(seconds) && seconds > 0) interval = clampInterval(Math.ceil(seconds * 1000));
        progress(deadline);
        continue;
      }
      if ((a.status === 500 && a.body.code === 'ERR_CN_AUTH_INTERNAL') || (a.status === 503 && a.body.code === 'ERR_CN_AUTH_STORE_UNAVAILABLE')) {
        progress(deadline);
        continue;
      }
      throw wechatFailure(a.status, a.body);
    }
  }

  // Shows the authorisation page within `ms`; `left` is the flow's remaining time.
  private async openPage(url: string, ms: number, left: number, options: WechatOptions): Promise<void> {
    const { signal } = options;
    const open = options.openAuthorizeUrl
      ? options.openAuthorizeUrl(url, { signal })
      : this.invoke('plugin:opener|open_url', { url }).then(() => undefined);
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Timeout()), Math.max(1, ms));
    });
    try {
      await Promise.race([open, limit]);
    } catch (e) {
      if (signal?.aborted) throw new WechatSigninError('cancelled');
      if (e instanceof Timeout) throw new WechatSigninError(left <= ms ? 'expired' : 'open_failed');
      if (e instanceof WechatSigninError) throw e;
      throw new WechatSigninError('open_failed');
    } finally {
      clearTimeout(timer);
      open.catch(() => undefined);
    }
  }

  // Stores a WeChat session, and puts the earlier state back when the flow lost meanwhile.
  private storeWechat(session: Session, owned: () => void): Promise<Session> {
    return locked(async () => {
      owned();
      let oldText: string | null;
      let oldToken: string | null;
      try {
        oldText = await this.readStoredText();
        const token = await this.invoke<unknown>('get_proxy_user_token');
        oldToken = typeof token === 'string' ? token : null;
      } catch {
        throw new WechatSigninError('failed');
      }
      owned();
      const putBackIfLost = async () => {
        try {
          owned();
        } catch (lost) {
          await this.putBack(oldText, oldToken);
          throw lost;
        }
      };
      await this.writeAndHandOver(session);
      await putBackIfLost();
      await this.handOver(session.accessToken);
      await putBackIfLost();
      announce(session);
      return session;
    });
  }

  private async putBack(oldText: string | null, oldToken: string | null): Promise<void> {
    try {
      if (oldText === null || oldText === '') await this.invoke('remove_auth_value', SESSION_KEY);
      else await this.invoke('store_auth_value', { ...SESSION_KEY, value: oldText });
      await this.invoke('set_proxy_user_token', { token: oldToken });
    } catch {
      console.error(LINES.putBackFailed);
      throw new WechatSigninError('cleanup_failed');
    }
  }

  // -- Reward ----------------------------------------------------------------------------------

  // One reward call with the stored access token: {status, body}, the body null when not JSON.
  // No token fails unauthorized before anything is sent; every trouble of the transport, the
  // timer, the base address or the size is network.
  private async rewardCall(path: string, method: 'GET' | 'POST', ms: number): Promise<{ status: number; body: unknown }> {
    const session = await this.readStored();
    if (!session?.accessToken) throw new RewardFailure('unauthorized');
    const url = await this.endpoint(path);
    if (!url) throw new RewardFailure('network');
    const controller = new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<never>((_, reject) => {
      timer = setTimeout(() => {
        controller.abort();
        reject(new RewardFailure('network'));
      }, ms);
    });
    const request = (async () => {
      const res = await this.fetchFn(url, {
        method,
        headers: { accept: 'application/json', authorization: `Bearer ${session.accessToken}` },
        cache: 'no-store',
        signal: controller.signal,
      });
      if (!acceptableLength(res.headers.get('content-length'))) throw new RewardFailure('network');
      const text = await res.text();
      if (text.length > MAX_BODY_CHARS) throw new RewardFailure('network');
      return { status: res.status, body: jsonOrNull(text) };
    })();
    try {
      return await Promise.race([request, limit]);
    } catch {
      throw new RewardFailure('network');
    } finally {
      clearTimeout(timer);
      request.catch(() => undefined);
    }
  }

  async getRewardStatus(): Promise<RewardStatus> {
    const a = await this.rewardCall('/auth/reward/status', 'GET', REWARD_TIMEOUTS_MS.status);
    if (a.status !== 200) throw new RewardFailure(rewardFailureKind(a.status, a.body));
    const status = readRewardStatus(a.body);
    if (!status) throw new RewardFailure('network');
    return status;
  }

  async claimReward(): Promise<RewardClaim> {
    const a = await this.rewardCall('/auth/reward/claim', 'POST', REWARD_TIMEOUTS_MS.claim);
    if (a.status !== 200) throw new RewardFailure(rewardFailureKind(a.status, a.body));
    const claim = readRewardClaim(a.body);
    if (!claim) throw new RewardFailure('network');
    return claim;
  }

  // -- Avatar, client version, sign-out -------------------------------------------------------

  async getProfileAvatar(): Promise<Blob | null> {
    try {
      const session = await this.readStored();
      if (!session?.user?.avatarAvailable || !session.accessToken) return null;
      const url = await this.endpoint('/auth/profile/avatar');
      if (!url) return null;
      const res = await this.fetchFn(url, {
        method: 'GET',
        headers: { accept: 'image/webp,image/png,image/jpeg', authorization: `Bearer ${session.accessToken}` },
        cache: 'no-store',
      });
      if (!res.ok) return null;
      const type = (res.headers.get('content-type') ?? '').split(';')[0].trim().toLowerCase();
      if (!AVATAR_TYPES.has(type)) return null;
      const length = res.headers.get('content-length');
      if (length !== null && (!/^\d+$/.test(length) || Number(length) > AVATAR_MAX_BYTES)) return null;
      const bytes = await res.arrayBuffer();
      if (bytes.byteLength === 0 || bytes.byteLength > AVATAR_MAX_BYTES) return null;
      return new Blob([bytes], { type });
    } catch {
      return null;
    }
  }

  async reportClientVersion({ version, platform }: { version: string; platform: string }): Promise<void> {
    const session = await this.readStored();
    if (!session?.accessToken) throw new Error(TEXT.noReportSession);
    const url = await this.endpoint('/auth/client-version');
    if (!url) throw new Error(TEXT.transport);
    const res = await this.fetchFn(url, { ...this.post({ app_version: version, platform }, session.accessToken), cache: 'no-store' });
    if (!res.ok) throw new Error(`client version report failed (${res.status})`);
  }

  /**
   * Signs out locally when no later operation started meanwhile. The stored session is removed
   * first: when that fails the token stays with the program, the user stays signed in and the
   * promise rejects (else the next start would sign the user back in).
   */
  async signOut(): Promise<void> {
    const mine = nextGeneration();
    return locked(async () => {
      if (!isLatest(mine)) return;
      try {
        await this.invoke('remove_auth_value', SESSION_KEY);
      } catch {
        throw new Error(TEXT.signOutFailed);
      }
      await this.handOver(null, false);
      announce(null);
    });
  }
}

export type { PhoneOtpKind };
