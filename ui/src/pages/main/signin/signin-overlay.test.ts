import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { t } from '../../../lib/i18n';
import { AuthClient } from '../account/auth-client';
import { getCurrentUser, setCurrentUser } from '../account/current-user';
import { deferred, fakeProgram, fakeService, json, nowSeconds, pending, serverSession, wechatStart, AUTHORIZE_URL, type Route } from '../account/testing';
import { SigninOverlay } from './signin-overlay';

// The overlay on a page with two siblings, one of them inert already; the client is the real
// one, over the program double and a scripted account service.
const PAGE = `<div id="app">
  <aside id="side"><button id="outside">outside</button></aside>
  <div id="signin-overlay" class="overlay" hidden></div>
  <section id="was-inert" inert aria-hidden="false"><button id="outside-2">outside</button></section>
  <footer id="leaves"></footer>
</div>`;
const ALL = () => json(200, { password: true, wechat: true, phone_otp: true });
const PHONE = '13800000000';

function rig(routes: Record<string, Route | Route[]> = {}) {
  document.body.innerHTML = PAGE;
  const program = fakeProgram();
  const service = fakeService({ '/auth/capabilities': ALL, ...routes });
  const toasts: Array<[string, string]> = [];
  const view = { opened: [] as string[], closed: 0 };
  let closes = 0;
  let clients = 0;
  const overlay = new SigninOverlay({
    doc: document,
    invoke: program.invoke,
    showToast: (code, message) => toasts.push([code, message]),
    onClosed: () => (closes += 1),
    createClient: () => {
      clients += 1;
      return new AuthClient({ invoke: program.invoke, fetch: service.fetch });
    },
    createWechatView: (host) => ({
      open: async (url) => {
        view.opened.push(url);
        host.setAddressOnScreen(url);
      },
      close: async () => {
        view.closed += 1;
      },
    }),
    nextFrame: (run) => run(),
  });
  return { overlay, program, service, toasts, view, closes: () => closes, clients: () => clients };
}

const $ = (id: string) => document.getElementById(id) as HTMLElement;
const input = (id: string) => $(id) as HTMLInputElement;
const shown = (id: string) => {
  for (let el: HTMLElement | null = $(id); el; el = el.parentElement) if (el.hidden) return false;
  return true;
};
const text = (id: string) => $(id).textContent?.trim();
const flush = () => vi.advanceTimersByTimeAsync(0);
const click = async (id: string) => {
  $(id).click();
  await flush();
};
const typeInto = async (id: string, value: string) => {
  input(id).value = value;
  input(id).dispatchEvent(new Event('input', { bubbles: true }));
  await flush();
};
const press = async (key: string, target: Element = document.activeElement ?? document.body, shiftKey = false) => {
  target.dispatchEvent(new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true }));
  await flush();
};
const consent = async () => {
  input('signin-legal-consent').checked = true;
  input('signin-legal-consent').dispatchEvent(new Event('change', { bubbles: true }));
  await flush();
};
const errorLine = () => (shown('signin-error') ? text('signin-error') : null);

beforeEach(() => {
  vi.useFakeTimers({ now: Date.UTC(2026, 11, 17, 8, 0, 0) });
  setCurrentUser(null);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('capabilities', () => {
  it('offers only the e-mail form and a retry while the service cannot be asked, and every method once it answers', async () => {
    const later = deferred<Response>();
    const r = rig({ '/auth/capabilities': [() => json(503, {}), () => later.promise, ALL] });
    r.overlay.open();
    await flush();
    expect(['signin-wechat-btn', 'signin-phone-choice', 'signin-email-choice', 'signin-capability-retry'].filter(shown)).toEqual([
      'signin-email-choice',
      'signin-capability-retry',
    ]);
    expect(text('signin-capability-status')).toBe(t('signin.capabilitiesUnavailable'));
    expect($('signin-methods').getAttribute('aria-busy')).toBe('false');

    // Asking again after a failure keeps the e-mail form offered while it loads.
    await click('signin-capability-retry');
    expect(text('signin-capability-status')).toBe(t('signin.capabilitiesLoading'));
    expect([shown('signin-email-choice'), shown('signin-capability-retry'), $('signin-methods').getAttribute('aria-busy')]).toEqual([true, false, 'true']);
    later.resolve(ALL());
    await flush();
    expect(shown('signin-capability-panel')).toBe(false);
    expect(['signin-wechat-btn', 'signin-phone-choice', 'signin-email-choice'].every(shown)).toBe(true);
  });

  it.each<[string, Record<string, boolean>, string[]]>([
    ['no method at all', { password: false, wechat: false, phone_otp: false }, ['signin-capability-panel', 'signin-capability-retry']],
    ['phone only', { password: false, wechat: false, phone_otp: true }, ['signin-phone-choice']],
    ['password and WeChat', { password: true, wechat: true, phone_otp: false }, ['signin-wechat-btn', 'signin-email-choice']],
  ])('with %s the chooser shows exactly what is allowed', async (_name, caps, visible) => {
    rig({ '/auth/capabilities': () => json(200, caps) }).overlay.open();
    await flush();
    const ids = ['signin-capability-panel', 'signin-capability-retry', 'signin-wechat-btn', 'signin-phone-choice', 'signin-email-choice'];
    expect(ids.filter(shown)).toEqual(visible);
  });

  it('drops a capability answer from before a reopening', async () => {
    const first = deferred<Response>();
    const r = rig({ '/auth/capabilities': [() => first.promise, () => json(200, { password: true, wechat: false, phone_otp: false })] });
    r.overlay.open();
    r.overlay.open();
    await flush();
    first.resolve(ALL());
    await flush();
    expect(shown('signin-wechat-btn')).toBe(false);
    expect(r.clients()).toBe(2);
  });

  it('ends a running WeChat attempt when the service stops allowing WeChat', async () => {
    const r = rig({
      '/auth/capabilities': [ALL, () => json(200, { password: true, wechat: false, phone_otp: true })],
      '/auth/wechat/start': () => wechatStart(),
      '/auth/wechat/poll': () => pending(),
    });
    r.overlay.open();
    await flush();
    await consent();
    await click('signin-wechat-btn');
    expect(r.overlay.wechat.kind).toBe('waiting');
    const closedBefore = r.view.closed;
    await r.overlay.loadCapabilities();
    expect(r.overlay.wechat.kind).toBe('idle');
    expect(r.view.closed).toBeGreaterThan(closedBefore);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(r.overlay.wechat.kind).toBe('idle');
    expect(r.service.paths().filter((p) => p === '/auth/wechat/poll')).toHaveLength(0);
    await click('signin-method-back');
    expect(shown('signin-wechat-btn')).toBe(false);
  });
});

describe('opening and closing', () => {
  it.each<[string, () => Promise<void>]>([
    ['Escape', () => press('Escape')],
    ['a click on the backdrop', () => click('signin-overlay')],
    ['the close button', async () => {
      (document.querySelector('.signin-close') as HTMLElement).click();
      await flush();
    }],
  ])('the normal form closes on %s and runs the close hook', async (_name, closeIt) => {
    const r = rig();
    r.overlay.open();
    await flush();
    await closeIt();
    expect(shown('signin-overlay')).toBe(false);
    expect(r.closes()).toBe(1);
  });

  it('stays open on a click inside the card', async () => {
    const r = rig();
    r.overlay.open();
    await flush();
    await click('signin-title');
    expect(shown('signin-overlay')).toBe(true);
  });

  it('keeps the full-window form until somebody signs in, then closes and runs the hook', async () => {
    const r = rig({ '/auth/login': () => json(200, { ok: true, session: serverSession() }) });
    r.overlay.open(true);
    await flush();
    expect($('signin-overlay').classList.contains('signin-overlay--big')).toBe(true);
    expect((document.querySelector('.signin-close') as HTMLElement).hidden).toBe(true);
    await press('Escape');
    await click('signin-overlay');
    r.overlay.close();
    expect(shown('signin-overlay')).toBe(true);
    expect(r.closes()).toBe(0);

    await click('signin-email-choice');
    await consent();
    await typeInto('signin-email', '  lin@example.com ');
    await typeInto('signin-password', 'pass word 8');
    await press('Enter', $('signin-password'));
    expect(r.service.seen.find((s) => s.path === '/auth/login')?.body).toEqual({ email: 'lin@example.com', password: 'pass word 8' });
    expect(shown('signin-overlay')).toBe(false);
    expect($('signin-overlay').classList.contains('signin-overlay--big')).toBe(false);
    expect(r.closes()).toBe(1);
    expect(getCurrentUser()?.id).toBe('user-0001abcdef');
    expect(r.toasts).toEqual([['ACCOUNT_SIGNIN', t('toast.signedIn')]]);
    expect(input('signin-password').value).toBe('');
  });

  it('quiets the siblings while open and gives them back their own values, even after a second opening', async () => {
    const r = rig();
    r.overlay.open();
    r.overlay.open();
    await flush();
    for (const id of ['side', 'was-inert', 'leaves']) expect([$(id).hasAttribute('inert'), $(id).getAttribute('aria-hidden')]).toEqual([true, 'true']);
    const gone = $('leaves');
    gone.remove();
    await press('Escape');
    expect([$('side').hasAttribute('inert'), $('side').getAttribute('aria-hidden')]).toEqual([false, null]);
    expect([$('was-inert').hasAttribute('inert'), $('was-inert').getAttribute('aria-hidden')]).toEqual([true, 'false']);
    // Left alone once out of the document.
    expect([gone.hasAttribute('inert'), gone.getAttribute('aria-hidden')]).toEqual([true, 'true']);
  });

  it('focuses the title and installs a fresh client at each opening', async () => {
    const r = rig();
    r.overlay.open();
    expect(document.activeElement?.id).toBe('signin-title');
    await press('Escape');
    r.overlay.open();
    expect(r.clients()).toBe(2);
  });
});

describe('focus', () => {
  const tabRound = async (n: number, shift = false) => {
    const seen: string[] = [];
    for (let i = 0; i < n; i++) {
      await press('Tab', document.activeElement ?? document.body, shift);
      const el = document.activeElement as HTMLElement;
      seen.push(el.id || el.dataset.action || el.className);
    }
    return seen;
  };

  it('cycles Tab and Shift+Tab over the visible controls and never leaves the overlay', async () => {
    rig().overlay.open();
    await flush();
    const order = ['close-signin', 'signin-wechat-btn', 'signin-phone-choice', 'signin-email-choice', 'signin-legal-consent', 'signin-open-terms', 'signin-open-privacy'];
    expect(await tabRound(order.length + 1)).toEqual([...order, order[0]]);
    // From the first, Shift+Tab wraps to the last.
    expect(await tabRound(2, true)).toEqual([order.at(-1), order.at(-2)]);
  });

  it('skips a section made inert while a flow is busy', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const login = deferred<Response>();
    const r = rig({ '/auth/login': () => login.promise });
    r.overlay.open();
    await flush();
    await click('signin-email-choice');
    await consent();
    await typeInto('signin-email', 'a@b.c');
    await typeInto('signin-password', 'x');
    await click('signin-submit-btn');
    expect($('signin-email-panel').hasAttribute('inert')).toBe(true);
    expect((document.getElementById('signin-submit-btn') as HTMLButtonElement).disabled).toBe(true);
    const seen = await tabRound(8);
    expect(seen).not.toContain('signin-email');
    expect(seen).not.toContain('outside');
    expect(seen).toContain('signin-method-back');
    login.resolve(json(401, { ok: false, error: 'Invalid login credentials' }));
    await flush();
    expect($('signin-email-panel').hasAttribute('inert')).toBe(false);
    expect(errorLine()).toBe(t('signin.errCredentials'));
  });

  it.each<[string, string, boolean]>([
    ['a button inside an inert part', '<div inert><button id="probe"></button></div>', false],
    ['a button inside a hidden part', '<div hidden><button id="probe"></button></div>', false],
    ['a button not rendered', '<button id="probe" style="display: none"></button>', false],
    ['a button inside a closed details', '<details><summary>s</summary><button id="probe"></button></details>', false],
    ['the summary of a closed details', '<details><summary id="probe">s</summary></details>', true],
    ['a button inside an open details', '<details open><summary>s</summary><button id="probe"></button></details>', true],
    ['an element with a tab index', '<span id="probe" tabindex="0">x</span>', true],
    ['a button taken out of the order', '<button id="probe" tabindex="-1"></button>', false],
    ['a disabled input', '<input id="probe" disabled />', false],
  ])('counts %s as reachable: %s', async (_name, markup, reachable) => {
    const r = rig();
    r.overlay.open();
    await flush();
    document.querySelector('.signin-card')!.insertAdjacentHTML('beforeend', markup);
    expect(r.overlay.focusable().some((el) => el.id === 'probe')).toBe(reachable);
  });

  it('gives the title the focus when nothing can take it', async () => {
    const r = rig();
    r.overlay.open();
    await flush();
    for (const el of r.overlay.focusable()) (el as HTMLButtonElement).disabled = true;
    $('signin-legal-consent').focus();
    await press('Tab');
    expect(document.activeElement?.id).toBe('signin-title');
  });

  it('moves the focus with the view', async () => {
    rig().overlay.open();
    await flush();
    await click('signin-phone-choice');
    expect(document.activeElement?.id).toBe('signin-phone-input');
    await click('signin-method-back');
    expect(document.activeElement?.id).toBe('signin-wechat-btn');
    await click('signin-email-choice');
    expect(document.activeElement?.id).toBe('signin-email');
  });
});

describe('consent', () => {
  it.each<[string, string, string, string]>([
    ['WeChat', 'signin-wechat-btn', '/auth/wechat/start', 'chooser'],
    ['a code', 'signin-phone-send', '/auth/phone/otp/start', 'phone'],
    ['e-mail', 'signin-submit-btn', '/auth/login', 'email'],
  ])('is asked for before %s, and ticking the box clears the line', async (_name, button, path, view) => {
    const r = rig();
    r.overlay.open();
    await flush();
    await typeInto('signin-phone-input', PHONE);
    await typeInto('signin-email', 'a@b.c');
    await typeInto('signin-password', 'secret-1');
    if (button !== 'signin-wechat-btn') await click(button === 'signin-phone-send' ? 'signin-phone-choice' : 'signin-email-choice');
    await click(button);
    expect(errorLine()).toBe(t('signin.errConsentRequired'));
    expect(document.activeElement?.id).toBe('signin-legal-consent');
    expect(r.service.paths()).not.toContain(path);
    expect(r.overlay.view).toBe(view);
    await consent();
    expect(errorLine()).toBeNull();
  });
});

describe('phone', () => {
  const sent = (over: Record<string, unknown> = {}) => () =>
    json(201, { ok: true, challenge_id: 'ch-1', expires_at: nowSeconds() + 600, resend_after_ms: 29_200, ...over });

  it('signs in with a code: countdown, other numbers, a wrong code, a refused resend, the right code', async () => {
    const r = rig({
      '/auth/phone/otp/start': [sent(), () => json(429, { code: 'ERR_CN_AUTH_PHONE_OTP_RATE_LIMITED' }, { 'retry-after': '90' })],
      '/auth/phone/otp/verify': [
        () => json(400, { code: 'ERR_CN_AUTH_PHONE_OTP_BAD_CODE', remaining_attempts: 2 }),
        () => json(200, { ok: true, status: 'complete', session: serverSession() }),
      ],
    });
    r.overlay.open();
    await flush();
    await click('signin-phone-choice');
    await consent();
    await typeInto('signin-phone-input', ` ${PHONE} `);
    await press('Enter', $('signin-phone-input'));
    expect(r.service.seen.find((s) => s.path === '/auth/phone/otp/start')?.body).toEqual({ phone: PHONE });
    expect(shown('signin-phone-code')).toBe(true);
    expect(document.activeElement?.id).toBe('signin-phone-code-input');
    expect(text('signin-phone-send')).toBe(t('signin.phoneResendIn', { sec: 30 }));
    expect(text('signin-phone-progress-text')).toBe(t('signin.phoneCodeSentHint'));
    await vi.advanceTimersByTimeAsync(1_000);
    expect(text('signin-phone-send')).toBe(t('signin.phoneResendIn', { sec: 29 }));

    await typeInto('signin-phone-input', '13900000000');
    expect([shown('signin-phone-code'), text('signin-phone-send'), shown('signin-phone-progress')]).toEqual([false, t('signin.phoneSend'), false]);
    await typeInto('signin-phone-input', PHONE);
    expect([shown('signin-phone-code'), text('signin-phone-send')]).toEqual([true, t('signin.phoneResendIn', { sec: 29 })]);

    await typeInto('signin-phone-code-input', '12a34');
    expect(input('signin-phone-code-input').value).toBe('1234');
    await press('Enter', $('signin-phone-code-input'));
    expect(text('signin-phone-progress-text')).toBe(t('signin.phoneErrBadCode'));
    expect($('signin-phone-progress').classList.contains('is-error')).toBe(true);
    expect(shown('signin-phone-code')).toBe(true);
    const code = input('signin-phone-code-input');
    expect([code.selectionStart, code.selectionEnd]).toEqual([0, 4]);

    // A resend refused while the code is valid keeps the code row and extends the countdown.
    await vi.advanceTimersByTimeAsync(30_000);
    await click('signin-phone-send');
    expect(shown('signin-phone-code')).toBe(true);
    expect(text('signin-phone-progress-text')).toBe(t('signin.phoneErrRateLimited'));
    expect(text('signin-phone-send')).toBe(t('signin.phoneResendIn', { sec: 90 }));

    await typeInto('signin-phone-code-input', '654321');
    await click('signin-phone-verify');
    expect(r.service.seen.filter((s) => s.path === '/auth/phone/otp/verify').at(-1)?.body).toEqual({ challenge_id: 'ch-1', code: '654321', phone: PHONE });
    expect(shown('signin-overlay')).toBe(false);
    expect(getCurrentUser()?.loginMethod).toBe('phone');
    expect(r.toasts).toEqual([['ACCOUNT_SIGNIN', t('toast.signedIn')]]);
    expect([input('signin-phone-input').value, input('signin-phone-code-input').value]).toEqual(['', '']);
    expect(r.overlay.phone).toEqual({ kind: 'idle' });
  });

  it('lets a code expire after 300 s and stops redrawing once nothing counts down', async () => {
    rig({ '/auth/phone/otp/start': sent({ resend_after_ms: 0 }) }).overlay.open();
    await flush();
    await click('signin-phone-choice');
    await consent();
    await typeInto('signin-phone-input', PHONE);
    await click('signin-phone-send');
    await vi.advanceTimersByTimeAsync(299_000);
    expect(shown('signin-phone-code')).toBe(true);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(shown('signin-phone-code')).toBe(false);
    expect(text('signin-phone-progress-text')).toBe(t('signin.phoneErrExpired'));
    expect(vi.getTimerCount()).toBe(0);
  });

  it('holds the number back 30 s after a malformed answer', async () => {
    rig({ '/auth/phone/otp/start': () => json(201, { ok: true, challenge_id: '', expires_at: 1, resend_after_ms: 0 }) }).overlay.open();
    await flush();
    await click('signin-phone-choice');
    await consent();
    await typeInto('signin-phone-input', PHONE);
    await click('signin-phone-send');
    expect(text('signin-phone-progress-text')).toBe(t('signin.phoneErrGeneric'));
    expect(text('signin-phone-send')).toBe(t('signin.phoneResendIn', { sec: 30 }));
  });

  it('ends in the error state after too many wrong codes', async () => {
    rig({
      '/auth/phone/otp/start': sent(),
      '/auth/phone/otp/verify': () => json(400, { code: 'ERR_CN_AUTH_PHONE_OTP_TOO_MANY' }),
    }).overlay.open();
    await flush();
    await click('signin-phone-choice');
    await consent();
    await typeInto('signin-phone-input', PHONE);
    await click('signin-phone-send');
    await typeInto('signin-phone-code-input', '1111');
    await click('signin-phone-verify');
    expect(shown('signin-phone-code')).toBe(false);
    expect(text('signin-phone-progress-text')).toBe(t('signin.phoneErrTooMany'));
  });
});

describe('e-mail', () => {
  it.each([
    ['User ALREADY registered', 'signin.errEmailExists'],
    ['boom', 'signin.errGeneric'],
  ])('shows %j as its text and logs the failure', async (said, key) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const r = rig({ '/auth/register': () => json(400, { ok: false, error: said }) });
    r.overlay.open();
    await flush();
    await click('signin-email-choice');
    await click('signin-toggle-btn');
    expect([text('signin-submit-btn'), text('signin-toggle-btn')]).toEqual([t('signin.submitSignUp'), t('signin.toSignIn')]);
    await consent();
    await typeInto('signin-email', 'a@b.c');
    await typeInto('signin-password', 'secret-12');
    await click('signin-submit-btn');
    expect(r.service.paths()).toContain('/auth/register');
    expect(errorLine()).toBe(t(key));
    expect(errors).toHaveBeenCalledWith('[signin] 提交失败:', expect.any(Error));
    expect((document.getElementById('signin-submit-btn') as HTMLButtonElement).disabled).toBe(false);
    expect(shown('signin-overlay')).toBe(true);
  });

  it.each([
    ['no address', '   ', 'secret'],
    ['no password', 'a@b.c', ''],
  ])('asks for both fields with %s', async (_name, email, password) => {
    const r = rig();
    r.overlay.open();
    await flush();
    await click('signin-email-choice');
    await consent();
    await typeInto('signin-email', email);
    await typeInto('signin-password', password);
    await click('signin-submit-btn');
    expect(errorLine()).toBe(t('signin.errEmpty'));
    expect(r.service.paths()).toEqual(['/auth/capabilities']);
  });
});

describe('WeChat', () => {
  const complete = () => json(200, { ok: true, status: 'complete', session: serverSession() });

  it('shows the page over the slot while waiting, then signs in and closes the view', async () => {
    const r = rig({ '/auth/wechat/start': () => wechatStart(), '/auth/wechat/poll': [() => pending(), complete] });
    r.program.answers.set('get_proxy_user_token', () => null);
    r.overlay.open();
    await flush();
    await consent();
    await click('signin-wechat-btn');
    expect(r.view.opened).toEqual([AUTHORIZE_URL]);
    expect($('signin-overlay').classList.contains('signin-overlay--wechat')).toBe(true);
    expect([shown('signin-wechat-qr'), shown('signin-wechat-cancel'), text('signin-wechat-progress-text')]).toEqual([true, true, t('signin.wechatWaitingHint')]);
    const closed = r.view.closed;
    await vi.advanceTimersByTimeAsync(2_000);
    expect(r.view.closed).toBeGreaterThan(closed);
    expect(shown('signin-overlay')).toBe(false);
    expect(getCurrentUser()?.loginMethod).toBe('wechat');
    expect(r.toasts).toEqual([['ACCOUNT_SIGNIN', t('toast.signedIn')]]);
  });

  it('shows a cancelled attempt as cancelled and ignores what it answers later', async () => {
    const r = rig({ '/auth/wechat/start': () => wechatStart(), '/auth/wechat/poll': complete });
    r.overlay.open();
    await flush();
    await consent();
    await click('signin-wechat-btn');
    const closed = r.view.closed;
    await click('signin-wechat-cancel');
    expect(r.view.closed).toBeGreaterThan(closed);
    expect($('signin-wechat-progress').classList.contains('is-cancelled')).toBe(true);
    expect([text('signin-wechat-progress-text'), shown('signin-wechat-qr'), shown('signin-wechat-cancel')]).toEqual([t('signin.wechatCancelled'), false, false]);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(getCurrentUser()).toBeNull();
    expect(shown('signin-overlay')).toBe(true);
  });

  it('changes nothing when a cancelled attempt still answers with a session', async () => {
    const late = deferred<Awaited<ReturnType<AuthClient['signInWithWechat']>>>();
    vi.spyOn(AuthClient.prototype, 'signInWithWechat').mockImplementation(async (options = {}) => {
      options.onProgress?.({ status: 'waiting', expiresAt: Date.now() + 60_000 });
      return late.promise;
    });
    const r = rig();
    r.overlay.open();
    await flush();
    await consent();
    await click('signin-wechat-btn');
    expect(r.overlay.wechat.kind).toBe('waiting');
    await click('signin-wechat-cancel');
    late.resolve({ accessToken: 'AT-late', expiresAt: Date.now() + 3_600_000, user: { id: 'late-user' } } as never);
    await flush();
    expect([getCurrentUser(), shown('signin-overlay'), r.toasts.length, r.overlay.wechat.kind]).toEqual([null, true, 0, 'cancelled']);
  });

  it.each<[string, Route, string]>([
    ['unavailable', () => json(503, { code: 'ERR_CN_AUTH_WECHAT_UNAVAILABLE' }), 'signin.wechatUnavailable'],
    ['a malformed start', () => wechatStart({ poll_secret: '' }), 'signin.wechatFailed'],
  ])('shows %s as an error with the view closed', async (_name, start, key) => {
    const r = rig({ '/auth/wechat/start': start });
    r.overlay.open();
    await flush();
    await consent();
    await click('signin-wechat-btn');
    expect($('signin-wechat-progress').classList.contains('is-error')).toBe(true);
    expect(text('signin-wechat-progress-text')).toBe(t(key));
    expect(shown('signin-wechat-cancel')).toBe(false);
    expect(r.overlay.wechat).toEqual({ kind: 'error', key });
  });

  it('is cancelled by an e-mail submit and refuses to start while another flow is busy', async () => {
    const code = deferred<Response>();
    const r = rig({ '/auth/wechat/start': () => wechatStart(), '/auth/wechat/poll': () => pending(), '/auth/phone/otp/start': () => code.promise });
    r.overlay.open();
    await flush();
    await consent();
    await click('signin-phone-choice');
    await typeInto('signin-phone-input', PHONE);
    await click('signin-phone-send');
    await click('signin-method-back');
    expect((document.getElementById('signin-wechat-btn') as HTMLButtonElement).disabled).toBe(true);
    await r.overlay.startWechat();
    expect(r.service.paths()).not.toContain('/auth/wechat/start');
    code.resolve(json(201, { ok: true, challenge_id: 'c', expires_at: nowSeconds() + 60, resend_after_ms: 0 }));
    await flush();

    await click('signin-wechat-btn');
    expect(r.overlay.wechat.kind).toBe('waiting');
    r.overlay.view = 'email';
    await r.overlay.submitEmail();
    expect(r.overlay.wechat.kind).toBe('idle');
    expect(errorLine()).toBe(t('signin.errEmpty'));
  });
});
