// The account client's error families and the service's codes. Messages name a kind or a status,
// never a token, a password, a code or a poll secret.

export type WechatSigninKind =
  | 'expired'
  | 'unavailable'
  | 'open_failed'
  | 'network'
  | 'cancelled'
  | 'failed'
  | 'cleanup_failed'
  | 'invalid_response';

export class WechatSigninError extends Error {
  constructor(readonly kind: WechatSigninKind) {
    super(`wechat sign-in ${kind}`);
    this.name = 'WechatSigninError';
  }
}

export type PhoneOtpKind =
  | 'unavailable'
  | 'bad_phone'
  | 'rate_limited'
  | 'send_failed'
  | 'bad_code'
  | 'expired'
  | 'consumed'
  | 'too_many'
  | 'not_found'
  | 'network'
  | 'bad_request'
  | 'invalid_response'
  | 'failed';

export class PhoneOtpError extends Error {
  constructor(
    readonly kind: PhoneOtpKind,
    readonly retryAfterMs: number | null = null,
    readonly remainingAttempts: number | null = null,
  ) {
    super(`phone otp ${kind}`);
    this.name = 'PhoneOtpError';
  }
}

export const PHONE_OTP_CODES: Readonly<Record<string, PhoneOtpKind>> = {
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

export const RETRY_AFTER_CAP_MS = 3_600_000;

/** A Retry-After of whole positive seconds as milliseconds (capped), else null. */
export function wholeRetryAfterMs(header: string | null): number | null {
  const text = header?.trim() ?? '';
  if (!/^\d+$/.test(text)) return null;
  const seconds = Number(text);
  return seconds > 0 ? Math.min(seconds * 1000, RETRY_AFTER_CAP_MS) : null;
}

/** The error of a failed phone-code answer. */
export function phoneFailure(status: number, body: Record<string, unknown>, retryAfter: string | null): PhoneOtpError {
  const code = typeof body.code === 'string' ? body.code : '';
  const kind = Object.hasOwn(PHONE_OTP_CODES, code) ? PHONE_OTP_CODES[code] : undefined;
  if (!kind) return new PhoneOtpError(status === 429 ? 'rate_limited' : status === 503 ? 'unavailable' : 'failed');
  if (kind === 'rate_limited') return new PhoneOtpError(kind, wholeRetryAfterMs(retryAfter));
  if (kind === 'bad_code') {
    const left = body.remaining_attempts;
    return new PhoneOtpError(kind, null, Number.isSafeInteger(left) && (left as number) >= 0 ? (left as number) : null);
  }
  return new PhoneOtpError(kind);
}

/** The error of a WeChat answer outside the expected ones. */
export function wechatFailure(status: number, body: Record<string, unknown>): WechatSigninError {
  if (status >= 200 && status < 300) return new WechatSigninError('invalid_response');
  if (status === 410 && body.code === 'ERR_CN_AUTH_WECHAT_FLOW_EXPIRED') return new WechatSigninError('expired');
  if (status === 503 && body.code === 'ERR_CN_AUTH_WECHAT_UNAVAILABLE') return new WechatSigninError('unavailable');
  return new WechatSigninError('failed');
}
