// The signed-in session in the page's form, and its making from the service's answers: a plain
// mapping for the password calls, a strict check for phone and WeChat sign-ins, the masked phone
// shown as a name, and the strict check of the WeChat authorisation address.
import { MAKER_WEB_DOMAIN, WECHAT_OPEN_HOST } from '../../../lib/sites';

export type LoginMethod = 'email' | 'phone' | 'wechat';

// A type, not an interface: the frame reads it as a plain record.
export type User = {
  id: string;
  region: 'cn' | 'intl';
  email?: string;
  displayName?: string;
  avatarAvailable?: true;
  avatarVersion?: number;
  plan: string;
  loginMethod?: LoginMethod;
};

export interface Session {
  accessToken: string;
  refreshToken: string;
  /** Milliseconds since the epoch; 0 when the service gave none. */
  expiresAt: number;
  user: User;
}

export const LIMITS = {
  token: 16_384,
  id: 1024,
  email: 320,
  plan: 128,
  displayName: 128,
  flowText: 2048,
  phone: 32,
} as const;

/** The largest expires_at (seconds) whose milliseconds are still a safe integer. */
export const MAX_EXPIRES_AT_S = Math.floor(Number.MAX_SAFE_INTEGER / 1000);

export type Json = Record<string, unknown>;

export const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);

/** A body as an object; text that is not a JSON object reads as empty. */
export function bodyObject(text: string): Json {
  try {
    const parsed: unknown = JSON.parse(text);
    return isObject(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

const text = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);
const nonBlank = (v: unknown, max: number): v is string => typeof v === 'string' && v.trim() !== '' && v.length <= max;
const absentOr = (v: unknown, ok: (v: unknown) => boolean): boolean => v === undefined || v === null || ok(v);

/** A valid expires_at in seconds (a safe integer above 0 whose milliseconds stay safe). */
export function validExpiresAt(v: unknown): v is number {
  return Number.isSafeInteger(v) && (v as number) > 0 && (v as number) <= MAX_EXPIRES_AT_S;
}

/** The service's session object mapped field by field; null without tokens or a user id. */
export function mapServerSession(server: unknown): Session | null {
  if (!isObject(server) || !isObject(server.user)) return null;
  const accessToken = text(server.access_token);
  const id = text(server.user.id);
  if (!accessToken || !id) return null;
  const u = server.user;
  const user: User = { id, region: u.region === 'intl' ? 'intl' : 'cn', plan: text(u.plan) || 'free' };
  const email = text(u.email);
  if (email !== undefined) user.email = email;
  const name = text(u.display_name);
  if (name) user.displayName = name;
  if (u.avatar_available === true) user.avatarAvailable = true;
  if (Number.isSafeInteger(u.avatar_version)) user.avatarVersion = u.avatar_version as number;
  const seconds = server.expires_at;
  const expiresAt = typeof seconds === 'number' && Number.isFinite(seconds) && seconds > 0 ? seconds * 1000 : 0;
  return { accessToken, refreshToken: text(server.refresh_token) ?? '', expiresAt, user };
}

/**
 * The strict check of a phone or WeChat sign-in's session: tokens, a future expiry, the user's id,
 * region, e-mail and plan within their limits; for WeChat also the name and the avatar fields.
 */
export function strictSession(server: unknown, nowMs: number, wechat: boolean): Session | null {
  if (!isObject(server) || !isObject(server.user)) return null;
  const u = server.user;
  const ok =
    nonBlank(server.access_token, LIMITS.token) &&
    nonBlank(server.refresh_token, LIMITS.token) &&
    validExpiresAt(server.expires_at) &&
    server.expires_at * 1000 > nowMs &&
    nonBlank(u.id, LIMITS.id) &&
    absentOr(u.region, (r) => r === 'cn') &&
    absentOr(u.email, (e) => typeof e === 'string' && e.length <= LIMITS.email) &&
    absentOr(u.plan, (p) => typeof p === 'string' && p.length <= LIMITS.plan) &&
    (!wechat ||
      (absentOr(u.display_name, (n) => typeof n === 'string' && n.length <= LIMITS.displayName) &&
        absentOr(u.avatar_available, (a) => typeof a === 'boolean') &&
        absentOr(u.avatar_version, (v) => Number.isSafeInteger(v) && (v as number) > 0)));
  return ok ? mapServerSession(server) : null;
}

/** A phone number as a name: blanks, parentheses and hyphens dropped, the middle hidden. */
export function maskedPhone(phone: string): string {
  const digits = phone.replace(/[\s()-]/g, '');
  return digits.length <= 7 ? digits : `${digits.slice(0, 3)}****${digits.slice(-4)}`;
}

/** A stored session read back: null unless it is an object with an access token and a user. */
export function storedSession(raw: unknown): Session | null {
  if (typeof raw !== 'string' || raw === '') return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!isObject(parsed) || typeof parsed.accessToken !== 'string' || parsed.accessToken === '' || !isObject(parsed.user)) return null;
  return parsed as unknown as Session;
}

const QUERY_KEYS = ['appid', 'redirect_uri', 'response_type', 'scope', 'state'];
const APP_ID = /^[A-Za-z0-9_-]{1,128}$/;
const STATE = /^[A-Za-z0-9_-]{1,512}$/;

function safeRedirect(value: string | null): boolean {
  if (value === null) return false;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  const host = url.hostname.toLowerCase();
  return (
    url.protocol === 'https:' &&
    !url.username &&
    !url.password &&
    url.port === '' &&
    url.search === '' &&
    url.hash === '' &&
    !value.includes('?') &&
    !value.includes('#') &&
    (host === MAKER_WEB_DOMAIN || host.endsWith(`.${MAKER_WEB_DOMAIN}`))
  );
}

/** True when `address` is exactly a WeChat QR sign-in page that redirects to the maker's domain. */
export function isSafeAuthorizeUrl(address: unknown): boolean {
  if (typeof address !== 'string' || address === '' || address.length > LIMITS.flowText) return false;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.href !== address) return false;
  if (url.protocol !== 'https:' || url.hostname !== WECHAT_OPEN_HOST || url.port !== '' || url.username || url.password) return false;
  if (url.pathname !== '/connect/qrconnect' || url.hash !== '#wechat_redirect') return false;
  const keys = [...url.searchParams.keys()];
  if (keys.length !== QUERY_KEYS.length || keys.some((k, i) => k !== QUERY_KEYS[i])) return false;
  const q = url.searchParams;
  return (
    APP_ID.test(q.get('appid') ?? '') &&
    q.get('response_type') === 'code' &&
    q.get('scope') === 'snsapi_login' &&
    STATE.test(q.get('state') ?? '') &&
    safeRedirect(q.get('redirect_uri'))
  );
}
