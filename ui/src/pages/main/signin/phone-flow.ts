// The phone-code sign-in as plain state: the states of one number's flow, what the panel shows
// for them at a given moment, the state a code request's answer leads to, and the state a
// failure leads to. Nothing here touches the page, so every rule is checked on a fixed clock.
import type { OtpChallenge } from '../account/auth-client';
import type { PhoneOtpKind } from '../account/auth-errors';

/** The wait after a rate limit without Retry-After, or after a malformed answer. */
export const DEFAULT_WAIT_MS = 30_000;
/** A code is held valid at most this long after it was sent, whatever the service says. */
export const CODE_VALIDITY_CAP_MS = 300_000;
export const PHONE_MAX_LENGTH = 32;

export interface Cooldown {
  phone: string;
  until: number;
}

export interface Challenge {
  challengeId: string;
  phone: string;
  expiresAt: number;
  resendAt: number;
  /** A failure shown beside the still valid code (a catalogue key). */
  notice?: string;
}

export type PhoneState =
  | { kind: 'idle'; cooldown?: Cooldown }
  | { kind: 'sending'; phone: string; cooldown?: Cooldown; resume?: Challenge }
  | ({ kind: 'codeSent' } & Challenge)
  | ({ kind: 'verifying' } & Challenge)
  | { kind: 'rateLimited'; phone: string; retryAt: number }
  | { kind: 'error'; key: string; cooldown?: Cooldown };

export interface PhoneFailure {
  kind: PhoneOtpKind | string;
  retryAfterMs?: number | null;
}

export interface PhoneView {
  busy: boolean;
  /** Whole seconds of the cooldown for the typed number; 0 when none applies. */
  secondsLeft: number;
  phoneDisabled: boolean;
  sendDisabled: boolean;
  /** The send button's label: a key and its values. */
  sendLabel: { key: string; params?: { sec: number } };
  challengeOnScreen: boolean;
  codeRowShown: boolean;
  verifyDisabled: boolean;
  /** The status line, or null when it is hidden. */
  status: { key: string; error: boolean } | null;
}

const ERROR_KEYS: Readonly<Record<string, string>> = {
  unavailable: 'signin.phoneErrUnavailable',
  bad_phone: 'signin.phoneErrBadPhone',
  send_failed: 'signin.phoneErrSendFailed',
  expired: 'signin.phoneErrExpired',
  consumed: 'signin.phoneErrConsumed',
  too_many: 'signin.phoneErrTooMany',
  not_found: 'signin.phoneErrNotFound',
  network: 'signin.phoneErrNetwork',
  bad_code: 'signin.phoneErrBadCode',
};
const GENERIC = 'signin.phoneErrGeneric';

// A resend's failure while the previous code is still valid: shown as a notice beside it.
const RESEND_NOTICES: Readonly<Record<string, string>> = {
  rate_limited: 'signin.phoneErrRateLimited',
  send_failed: 'signin.phoneErrSendFailed',
  network: 'signin.phoneErrNetwork',
  failed: GENERIC,
};

const VERIFY_NOTICES: Readonly<Record<string, string>> = {
  bad_code: 'signin.phoneErrBadCode',
  network: 'signin.phoneErrNetwork',
  rate_limited: 'signin.phoneErrBusy',
};

export const isValidPhone = (p: string): boolean => p !== '' && p.length <= PHONE_MAX_LENGTH;

export function challengeOf(s: Challenge): Challenge {
  const c: Challenge = { challengeId: s.challengeId, phone: s.phone, expiresAt: s.expiresAt, resendAt: s.resendAt };
  if (s.notice !== undefined) c.notice = s.notice;
  return c;
}

/** The cooldown the state carries, for whichever number it belongs to. */
export function cooldownInForce(s: PhoneState): Cooldown | undefined {
  switch (s.kind) {
    case 'codeSent':
    case 'verifying':
      return { phone: s.phone, until: s.resendAt };
    case 'rateLimited':
      return { phone: s.phone, until: s.retryAt };
    default:
      return s.cooldown;
  }
}

const phoneOf = (s: PhoneState): string | undefined => ('phone' in s ? s.phone : undefined);

/** What the phone panel shows for state `s` at `now` with the typed number `typed` (trimmed). */
export function phoneView(s: PhoneState, now: number, typed: string, otherBusy: boolean): PhoneView {
  const cooldown = cooldownInForce(s);
  const secondsLeft = cooldown && cooldown.phone === typed ? Math.max(0, Math.ceil((cooldown.until - now) / 1000)) : 0;
  const busy = s.kind === 'sending' || s.kind === 'verifying';
  const challengeOnScreen = (s.kind === 'codeSent' || s.kind === 'verifying') && s.phone === typed;
  const expired = challengeOnScreen && now >= (s as Challenge).expiresAt;
  const codeRowShown = challengeOnScreen && !expired;
  let status: PhoneView['status'] = null;
  const phone = phoneOf(s);
  if (phone === undefined || phone === typed) {
    if (s.kind === 'sending') status = { key: 'signin.phoneSending', error: false };
    else if (s.kind === 'verifying') status = { key: 'signin.phoneVerifying', error: false };
    else if (s.kind === 'error') status = { key: s.key, error: true };
    else if (s.kind === 'rateLimited') status = { key: 'signin.phoneErrRateLimited', error: true };
    else if (s.kind === 'codeSent' && challengeOnScreen) {
      if (expired) status = { key: 'signin.phoneErrExpired', error: true };
      else if (s.notice) status = { key: s.notice, error: true };
      else status = { key: 'signin.phoneCodeSentHint', error: false };
    }
  }
  if (status && status.key === '') status = null;
  return {
    busy,
    secondsLeft,
    phoneDisabled: busy || otherBusy,
    sendDisabled: busy || otherBusy || secondsLeft > 0 || !isValidPhone(typed),
    sendLabel: secondsLeft > 0 ? { key: 'signin.phoneResendIn', params: { sec: secondsLeft } } : { key: 'signin.phoneSend' },
    challengeOnScreen,
    codeRowShown,
    verifyDisabled: busy || !codeRowShown,
    status,
  };
}

/** The state a code request for `phone` leads to; a malformed answer holds the number back 30 s. */
export function afterCodeSent(answer: OtpChallenge, phone: string, now: number): PhoneState {
  const valid =
    typeof answer?.challenge_id === 'string' &&
    answer.challenge_id !== '' &&
    typeof answer.expires_at === 'number' &&
    answer.expires_at > 0 &&
    typeof answer.resend_after_ms === 'number' &&
    answer.resend_after_ms >= 0;
  if (!valid) return malformedAnswer(phone, now);
  return {
    kind: 'codeSent',
    challengeId: answer.challenge_id,
    phone,
    expiresAt: Math.min(answer.expires_at * 1000, now + CODE_VALIDITY_CAP_MS),
    resendAt: now + answer.resend_after_ms,
  };
}

export function malformedAnswer(phone: string, now: number): PhoneState {
  return { kind: 'error', key: GENERIC, cooldown: { phone, until: now + DEFAULT_WAIT_MS } };
}

const waitOf = (e: PhoneFailure): number => (typeof e.retryAfterMs === 'number' && e.retryAfterMs > 0 ? e.retryAfterMs : DEFAULT_WAIT_MS);

/** The state a failed send or verify leads to. */
export function reducePhoneError(s: PhoneState, e: PhoneFailure, now: number): PhoneState {
  if (s.kind === 'sending' && s.resume && s.resume.expiresAt > now && Object.hasOwn(RESEND_NOTICES, e.kind)) {
    const until = e.kind === 'rate_limited' ? now + waitOf(e) : s.resume.resendAt;
    return { kind: 'codeSent', ...challengeOf(s.resume), resendAt: Math.max(s.resume.resendAt, until), notice: RESEND_NOTICES[e.kind] };
  }
  if (s.kind === 'verifying' && Object.hasOwn(VERIFY_NOTICES, e.kind)) {
    return { kind: 'codeSent', ...challengeOf(s), notice: VERIFY_NOTICES[e.kind] };
  }
  if (e.kind === 'rate_limited') {
    const phone = phoneOf(s);
    if (phone === undefined) return { kind: 'error', key: 'signin.phoneErrRateLimited' };
    return { kind: 'rateLimited', phone, retryAt: now + waitOf(e) };
  }
  const key = Object.hasOwn(ERROR_KEYS, e.kind) ? ERROR_KEYS[e.kind] : GENERIC;
  const cooldown = cooldownInForce(s);
  return cooldown ? { kind: 'error', key, cooldown } : { kind: 'error', key };
}
