import { describe, expect, it } from 'vitest';

import { emailErrorKey, wechatErrorKey } from './messages';
import { afterCodeSent, phoneView, reducePhoneError, type Challenge, type PhoneState } from './phone-flow';

const NOW = 1_800_000_000_000;
const PHONE = '+8613800000000';
const challenge: Challenge = { challengeId: 'ch-1', phone: PHONE, expiresAt: NOW + 200_000, resendAt: NOW + 20_000 };
const codeSent: PhoneState = { kind: 'codeSent', ...challenge };
const verifying: PhoneState = { kind: 'verifying', ...challenge };
const resending: PhoneState = { kind: 'sending', phone: PHONE, cooldown: { phone: PHONE, until: challenge.resendAt }, resume: challenge };
const staleResume: PhoneState = { kind: 'sending', phone: PHONE, resume: { ...challenge, expiresAt: NOW - 1 } };
const firstSend: PhoneState = { kind: 'sending', phone: PHONE, cooldown: { phone: PHONE, until: NOW + 5_000 } };

describe('phone error reducer', () => {
  const back = (resendAt: number, notice: string): PhoneState => ({ kind: 'codeSent', ...challenge, resendAt, notice });
  it.each<[string, PhoneState, string, number | null, PhoneState]>([
    // A resend while the code is valid returns to it; the later resend time wins.
    ['resend rate-limited with retry-after', resending, 'rate_limited', 45_000, back(NOW + 45_000, 'signin.phoneErrRateLimited')],
    ['resend rate-limited without retry-after', resending, 'rate_limited', null, back(NOW + 30_000, 'signin.phoneErrRateLimited')],
    ['resend rate-limited shorter than the resend time', resending, 'rate_limited', 5_000, back(challenge.resendAt, 'signin.phoneErrRateLimited')],
    ['resend send_failed', resending, 'send_failed', null, back(challenge.resendAt, 'signin.phoneErrSendFailed')],
    ['resend network', resending, 'network', null, back(challenge.resendAt, 'signin.phoneErrNetwork')],
    ['resend failed', resending, 'failed', null, back(challenge.resendAt, 'signin.phoneErrGeneric')],
    ['resend with another kind', resending, 'bad_phone', null, { kind: 'error', key: 'signin.phoneErrBadPhone', cooldown: { phone: PHONE, until: challenge.resendAt } }],
    ['resend after the code expired', staleResume, 'network', null, { kind: 'error', key: 'signin.phoneErrNetwork' }],
    ['resend after the code expired, rate-limited', staleResume, 'rate_limited', 10_000, { kind: 'rateLimited', phone: PHONE, retryAt: NOW + 10_000 }],
    // A failed verify returns to the code row.
    ['verify bad_code', verifying, 'bad_code', null, back(challenge.resendAt, 'signin.phoneErrBadCode')],
    ['verify network', verifying, 'network', null, back(challenge.resendAt, 'signin.phoneErrNetwork')],
    ['verify rate-limited', verifying, 'rate_limited', 60_000, back(challenge.resendAt, 'signin.phoneErrBusy')],
    ['verify too_many', verifying, 'too_many', null, { kind: 'error', key: 'signin.phoneErrTooMany', cooldown: { phone: PHONE, until: challenge.resendAt } }],
    ['verify consumed', verifying, 'consumed', null, { kind: 'error', key: 'signin.phoneErrConsumed', cooldown: { phone: PHONE, until: challenge.resendAt } }],
    // Rate limits without a code to go back to.
    ['first send rate-limited', firstSend, 'rate_limited', null, { kind: 'rateLimited', phone: PHONE, retryAt: NOW + 30_000 }],
    ['rate-limited without a phone', { kind: 'idle' }, 'rate_limited', 10_000, { kind: 'error', key: 'signin.phoneErrRateLimited' }],
    // Everything else is an error carrying the cooldown in force.
    ['unavailable', firstSend, 'unavailable', null, { kind: 'error', key: 'signin.phoneErrUnavailable', cooldown: { phone: PHONE, until: NOW + 5_000 } }],
    ['expired', codeSent, 'expired', null, { kind: 'error', key: 'signin.phoneErrExpired', cooldown: { phone: PHONE, until: challenge.resendAt } }],
    ['not_found', firstSend, 'not_found', null, { kind: 'error', key: 'signin.phoneErrNotFound', cooldown: { phone: PHONE, until: NOW + 5_000 } }],
    ['bad_request', firstSend, 'bad_request', null, { kind: 'error', key: 'signin.phoneErrGeneric', cooldown: { phone: PHONE, until: NOW + 5_000 } }],
    ['an unknown kind', { kind: 'sending', phone: PHONE }, 'teapot', null, { kind: 'error', key: 'signin.phoneErrGeneric' }],
    ['rate-limited state kept as cooldown', { kind: 'rateLimited', phone: PHONE, retryAt: NOW + 9_000 }, 'network', null,
      { kind: 'error', key: 'signin.phoneErrNetwork', cooldown: { phone: PHONE, until: NOW + 9_000 } }],
  ])('%s', (_name, state, kind, retryAfterMs, expected) => {
    expect(reducePhoneError(state, { kind, retryAfterMs }, NOW)).toEqual(expected);
  });
});

describe('phone panel on a fixed clock', () => {
  it('counts a cooldown in whole seconds, a fraction as a full one, for the typed number only', () => {
    const limited: PhoneState = { kind: 'rateLimited', phone: PHONE, retryAt: NOW + 29_200 };
    const view = phoneView(limited, NOW, PHONE, false);
    expect(view.secondsLeft).toBe(30);
    expect(view.sendDisabled).toBe(true);
    expect(view.sendLabel).toEqual({ key: 'signin.phoneResendIn', params: { sec: 30 } });
    expect(phoneView(limited, NOW + 29_000, PHONE, false).secondsLeft).toBe(1);
    expect(phoneView(limited, NOW + 29_200, PHONE, false)).toMatchObject({ secondsLeft: 0, sendDisabled: false, sendLabel: { key: 'signin.phoneSend' } });
    expect(phoneView(limited, NOW, '+8613900000000', false)).toMatchObject({ secondsLeft: 0, sendDisabled: false, status: null });
  });

  it('holds a code at most 300 s after it was sent', () => {
    const held = afterCodeSent({ challenge_id: 'ch-9', expires_at: (NOW + 600_000) / 1000, resend_after_ms: 60_000 }, PHONE, NOW);
    expect(held).toEqual({ kind: 'codeSent', challengeId: 'ch-9', phone: PHONE, expiresAt: NOW + 300_000, resendAt: NOW + 60_000 });
    expect(phoneView(held, NOW + 299_999, PHONE, false).codeRowShown).toBe(true);
    expect(phoneView(held, NOW + 300_000, PHONE, false)).toMatchObject({
      codeRowShown: false,
      verifyDisabled: true,
      status: { key: 'signin.phoneErrExpired', error: true },
    });
    // A shorter expiry of the service's own stays.
    expect(afterCodeSent({ challenge_id: 'ch-9', expires_at: (NOW + 120_000) / 1000, resend_after_ms: 0 }, PHONE, NOW)).toMatchObject({ expiresAt: NOW + 120_000 });
  });

  it('hides the code row and the countdown for another number and shows them again for the first', () => {
    const typed = (p: string) => phoneView(codeSent, NOW, p, false);
    expect(typed(PHONE)).toMatchObject({ codeRowShown: true, secondsLeft: 20, status: { key: 'signin.phoneCodeSentHint', error: false } });
    expect(typed(PHONE + '1')).toMatchObject({ codeRowShown: false, challengeOnScreen: false, secondsLeft: 0, status: null, sendDisabled: false });
    expect(typed(PHONE)).toMatchObject({ codeRowShown: true, secondsLeft: 20 });
  });

  it.each<[string, PhoneState, string, Partial<ReturnType<typeof phoneView>>]>([
    ['sending', { kind: 'sending', phone: PHONE }, PHONE, { busy: true, phoneDisabled: true, sendDisabled: true, status: { key: 'signin.phoneSending', error: false } }],
    ['verifying', verifying, PHONE, { busy: true, verifyDisabled: true, codeRowShown: true, status: { key: 'signin.phoneVerifying', error: false } }],
    ['a notice beside the code', { ...codeSent, notice: 'signin.phoneErrBadCode' }, PHONE, { status: { key: 'signin.phoneErrBadCode', error: true } }],
    ['an error without a phone', { kind: 'error', key: 'signin.phoneErrTooMany' }, '', { status: { key: 'signin.phoneErrTooMany', error: true }, sendDisabled: true }],
    ['rate-limited', { kind: 'rateLimited', phone: PHONE, retryAt: NOW + 1 }, PHONE, { status: { key: 'signin.phoneErrRateLimited', error: true } }],
    ['idle', { kind: 'idle' }, PHONE, { status: null, sendDisabled: false, busy: false }],
    ['a number too long', { kind: 'idle' }, '1'.repeat(33), { sendDisabled: true }],
  ])('status and controls while %s', (_name, state, typed, expected) => {
    expect(phoneView(state, NOW, typed, false)).toMatchObject(expected);
  });

  it('disables the number and send while another flow is busy', () => {
    expect(phoneView({ kind: 'idle' }, NOW, PHONE, true)).toMatchObject({ phoneDisabled: true, sendDisabled: true });
  });

  it.each([
    ['no challenge id', { challenge_id: '', expires_at: NOW / 1000 + 60, resend_after_ms: 0 }],
    ['no expiry', { challenge_id: 'c', expires_at: 0, resend_after_ms: 0 }],
    ['a negative resend wait', { challenge_id: 'c', expires_at: NOW / 1000 + 60, resend_after_ms: -1 }],
  ])('a send answer with %s holds the number back 30 s', (_name, answer) => {
    expect(afterCodeSent(answer, PHONE, NOW)).toEqual({ kind: 'error', key: 'signin.phoneErrGeneric', cooldown: { phone: PHONE, until: NOW + 30_000 } });
  });
});

describe('failure texts', () => {
  it.each([
    ['User ALREADY registered', 'signin.errEmailExists'],
    ['email has already been registered', 'signin.errEmailExists'],
    ['Invalid login: please confirm', 'signin.errCredentials'],
    ['invalid credentials', 'signin.errCredentials'],
    ['Password should be longer', 'signin.errWeakPassword'],
    ['must be at least 8 characters', 'signin.errWeakPassword'],
    ['Email not confirmed', 'signin.errNeedConfirm'],
    ['failed to fetch: auth request timed out', 'signin.errNetwork'],
    ['Network down', 'signin.errNetwork'],
    ['boom', 'signin.errGeneric'],
  ])('e-mail %j', (message, key) => {
    expect(emailErrorKey(new Error(message))).toBe(key);
  });

  it.each([
    ['expired', 'signin.wechatExpired'],
    ['unavailable', 'signin.wechatUnavailable'],
    ['open_failed', 'signin.wechatOpenFailed'],
    ['network', 'signin.errNetwork'],
    ['failed', 'signin.wechatFailed'],
    ['cleanup_failed', 'signin.wechatFailed'],
    ['invalid_response', 'signin.wechatFailed'],
    [undefined, 'signin.wechatFailed'],
  ])('WeChat %s', (kind, key) => {
    expect(wechatErrorKey(kind)).toBe(key);
  });
});
