import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setLocale, t } from '../../../lib/i18n';
import { changelogGroup, highlightsFor, RELEASE_HIGHLIGHTS } from './changelog-group';
import { FakeContext } from './fake-context';
import { FEEDBACK_TEXT, FeedbackClient } from './feedback-client';
import { feedbackGroup, THANKS_MS } from './feedback-group';
import type { SettingsGroup } from './group-host';
import { COPIED_STATE_MS, helpGroup } from './help-group';

function mount(group: SettingsGroup, fake = new FakeContext()): HTMLElement {
  const container = document.createElement('div');
  document.body.append(container);
  group.mount(container, fake.context());
  return container;
}

const flush = () => vi.advanceTimersByTimeAsync(0);
const $ = <T extends HTMLElement>(root: ParentNode, selector: string) => root.querySelector<T>(selector)!;

function type(area: HTMLTextAreaElement, text: string): void {
  area.value = text;
  area.dispatchEvent(new Event('input'));
}

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  document.body.innerHTML = '';
  await setLocale('zh-CN');
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('the help group', () => {
  function helpRig(copies: Array<boolean | Promise<boolean>>) {
    const fake = new FakeContext();
    const copied: string[] = [];
    const opened: Array<number | undefined> = [];
    const root = mount(
      helpGroup({
        email: 'help@example.test',
        copyText: (text) => {
          copied.push(text);
          return Promise.resolve(copies.shift() ?? false);
        },
        openOnboarding: (step) => opened.push(step),
      }),
      fake,
    );
    return { fake, copied, opened, root, button: $<HTMLButtonElement>(root, '#settings-help-copy-email') };
  }

  it('replays the guide from step 0 and shows the address as a mail link', () => {
    const { root, opened } = helpRig([]);
    $(root, '#settings-replay-guide').click();
    expect(opened).toEqual([0]);
    const link = $<HTMLAnchorElement>(root, '#settings-help-email');
    expect(link.getAttribute('href')).toBe('mailto:help@example.test');
    expect(link.textContent).toBe('help@example.test');
  });

  it('copies one at a time and shows the copied state for 1600 ms', async () => {
    let finish!: (ok: boolean) => void;
    const { fake, copied, button } = helpRig([new Promise<boolean>((r) => (finish = r))]);
    button.click();
    expect(button.disabled).toBe(true);
    // A click that reaches the busy button anyway starts no second copy.
    button.dispatchEvent(new MouseEvent('click'));
    expect(copied).toEqual(['help@example.test']);
    finish(true);
    await flush();
    expect(fake.toasts).toEqual([['HELP_COPY_OK', t('settings.help.copiedEmail')]]);
    expect(button.disabled).toBe(false);
    expect(button.textContent).toBe(t('settings.help.copied'));
    expect(button.classList.contains('is-copied')).toBe(true);
    await vi.advanceTimersByTimeAsync(COPIED_STATE_MS - 1);
    expect(button.textContent).toBe(t('settings.help.copied'));
    await vi.advanceTimersByTimeAsync(1);
    expect(button.textContent).toBe(t('settings.help.copyEmail'));
    expect(button.classList.contains('is-copied')).toBe(false);
  });

  it('says when every way of copying failed and enables the button again', async () => {
    const { fake, button } = helpRig([false]);
    button.click();
    await flush();
    expect(fake.toasts).toEqual([['HELP_COPY_ERR', t('settings.help.copyFailed')]]);
    expect(button.disabled).toBe(false);
    expect(button.textContent).toBe(t('settings.help.copyEmail'));
  });
});

describe('the feedback client', () => {
  const BASE = 'https://api.example.test/v1';
  function client(options: { base?: unknown; token?: unknown; tokenFails?: boolean; answer?: () => Promise<Response> } = {}) {
    const requests: Array<{ url: string; init: RequestInit }> = [];
    const fetchFn = (async (url: string, init: RequestInit) => {
      requests.push({ url, init });
      return options.answer ? options.answer() : new Response('', { status: 204 });
    }) as unknown as typeof fetch;
    const c = new FeedbackClient({
      baseUrl: async () => ('base' in options ? options.base : `${BASE}//`),
      token: async () => {
        if (options.tokenFails) throw new Error('no credential');
        return 'token' in options ? options.token : 'tok-1';
      },
      fetch: fetchFn,
    });
    return { c, requests };
  }

  it('posts the body keys in order, nulls included, with the token as a bearer', async () => {
    const { c, requests } = client();
    await c.submit('hi', 'bug', '0.2.8', null, 'zh-CN');
    expect(requests).toHaveLength(1);
    expect(requests[0].url).toBe(`${BASE}/feedback`);
    expect(requests[0].init.method).toBe('POST');
    expect(requests[0].init.body).toBe('{"message":"hi","category":"bug","app_version":"0.2.8","region":null,"locale":"zh-CN"}');
    expect(requests[0].init.headers).toEqual({ 'content-type': 'application/json', authorization: 'Bearer tok-1' });
  });

  it('sends no Authorization without a token', async () => {
    for (const options of [{ token: '' }, { token: null }, { tokenFails: true }]) {
      const { c, requests } = client(options);
      await c.submit('hi', 'other', null, null, null);
      expect(requests[0].init.headers, JSON.stringify(options)).toEqual({ 'content-type': 'application/json' });
    }
  });

  it.each<[string, () => Promise<Response>, string]>([
    ['a 400 with an error field', async () => new Response('{"error":"x"}', { status: 400 }), 'x'],
    ['a 500 without a body', async () => new Response('', { status: 500 }), 'feedback submit failed (HTTP 500)'],
    ['a 502 with HTML', async () => new Response('<html>', { status: 502 }), 'feedback submit failed (HTTP 502)'],
    ['a 403 with an empty error', async () => new Response('{"error":""}', { status: 403 }), 'feedback submit failed (HTTP 403)'],
    ['a transport failure', async () => Promise.reject(new TypeError('Failed to fetch')), 'Failed to fetch'],
    ['a transport failure without an error', async () => Promise.reject('nothing'), FEEDBACK_TEXT.transport],
  ])('fails on %s', async (_, answer, message) => {
    const { c } = client({ answer });
    await expect(c.submit('hi', 'idea', null, null, null)).rejects.toThrow(message);
  });

  it('takes any 2xx as success', async () => {
    for (const status of [200, 201, 299]) {
      const { c } = client({ answer: async () => new Response('not json', { status }) });
      await expect(c.submit('hi', 'ux', null, null, null)).resolves.toBeUndefined();
    }
  });

  it('calls only https or http to this machine', async () => {
    for (const base of ['http://api.example.test', '', null, 'ftp://127.0.0.1']) {
      const { c, requests } = client({ base });
      await expect(c.submit('hi', 'bug', null, null, null), String(base)).rejects.toThrow(/^failed to fetch/);
      expect(requests).toEqual([]);
    }
    const { c, requests } = client({ base: 'http://127.0.0.1:9000/' });
    await c.submit('hi', 'bug', null, null, null);
    expect(requests[0].url).toBe('http://127.0.0.1:9000/feedback');
  });

  it('gives up on a silent server after 15 s, aborting the request', async () => {
    let signal: AbortSignal | null | undefined;
    const c = new FeedbackClient({
      baseUrl: async () => BASE,
      token: async () => '',
      fetch: ((_url: string, init: RequestInit) => {
        signal = init.signal;
        return new Promise<Response>(() => {});
      }) as unknown as typeof fetch,
    });
    const outcome = c.submit('hi', 'bug', null, null, null).then(
      () => 'sent',
      (e: Error) => e.message,
    );
    await vi.advanceTimersByTimeAsync(14_999);
    expect(signal?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe(FEEDBACK_TEXT.timedOut);
    expect(signal?.aborted).toBe(true);
  });
});

describe('the feedback group', () => {
  type Submit = (message: string, category: string, appVersion: string | null, region: string | null, locale: string | null) => Promise<void>;
  function feedbackRig(answer: Submit = async () => {}, region: string | null = 'cn') {
    const fake = new FakeContext();
    const sent: Array<Parameters<Submit>> = [];
    const root = mount(
      feedbackGroup({
        client: {
          submit: (...args) => {
            sent.push(args);
            return answer(...args);
          },
        },
        region: () => region,
        locale: () => 'zh-CN',
        now: () => Date.now(),
      }),
      fake,
    );
    return {
      fake,
      sent,
      area: $<HTMLTextAreaElement>(root, '#feedback-message'),
      count: $(root, '#feedback-count'),
      submit: $<HTMLButtonElement>(root, '#feedback-submit'),
      thanks: $(root, '#feedback-thanks'),
      chip: (id: string) => $<HTMLButtonElement>(root, `[data-category="${id}"]`),
      root,
    };
  }

  it('counts characters as read and keeps the field within 1000 UTF-16 units', () => {
    const r = feedbackRig();
    expect(r.area.maxLength).toBe(1000);
    type(r.area, '😀'.repeat(1000));
    expect(r.area.value).toBe('😀'.repeat(500));
    expect(r.count.textContent).toBe('500');
    type(r.area, `a${'😀'.repeat(500)}`);
    // The unit left over would split a pair: the field stops before it.
    expect(r.area.value).toBe(`a${'😀'.repeat(499)}`);
    expect(r.count.textContent).toBe('500');
    expect(r.root.querySelector('.feedback-counter')?.textContent).toBe('500 / 1000');
  });

  it('enables Send only for text that is not blank, and sends it trimmed with the chosen category', async () => {
    const r = feedbackRig();
    expect(r.submit.disabled).toBe(true);
    type(r.area, '   \n\t ');
    expect(r.submit.disabled).toBe(true);
    r.submit.click();
    expect(r.sent).toEqual([]);
    expect(r.chip('other').getAttribute('aria-pressed')).toBe('true');
    r.chip('idea').click();
    expect(['bug', 'idea', 'ux', 'other'].map((id) => r.chip(id).getAttribute('aria-pressed'))).toEqual(['false', 'true', 'false', 'false']);
    type(r.area, ' hi ');
    expect(r.submit.disabled).toBe(false);
    r.submit.click();
    expect(r.submit.disabled).toBe(true);
    expect(r.submit.textContent).toBe(t('feedback.sending'));
    expect(r.sent).toEqual([['hi', 'idea', '0.0.0-test', 'cn', 'zh-CN']]);
  });

  it('sends region null when nobody is signed in', () => {
    const r = feedbackRig(async () => {}, null);
    type(r.area, 'hi');
    r.submit.click();
    expect(r.sent[0][3]).toBeNull();
  });

  it('keeps the text for another try when sending fails, logging only the category', async () => {
    const r = feedbackRig(async () => Promise.reject(new Error('x')));
    const warn = vi.mocked(console.warn);
    type(r.area, 'my secret words');
    r.submit.click();
    await flush();
    expect(r.fake.toasts).toEqual([['FEEDBACK_SEND_ERR', t('feedback.errorRetry')]]);
    expect(r.area.value).toBe('my secret words');
    expect(r.submit.disabled).toBe(false);
    expect(r.submit.textContent).toBe(t('feedback.submit'));
    expect(r.thanks.hidden).toBe(true);
    const logged = JSON.stringify(warn.mock.calls);
    expect(logged).toContain('[feedback] submit failed');
    expect(logged).toContain('other');
    expect(logged).not.toContain('my secret words');
  });

  it('thanks for 30 s with the form disabled, then starts empty with Send disabled', async () => {
    const r = feedbackRig();
    type(r.area, 'great');
    r.submit.click();
    await flush();
    expect(r.fake.toasts).toEqual([['FEEDBACK_OK', t('feedback.sentToast')]]);
    expect(r.submit.textContent).toBe(`✓ ${t('feedback.submit')}`);
    expect(r.thanks.hidden).toBe(false);
    expect(r.area.value).toBe('');
    expect(r.count.textContent).toBe('0');
    expect([r.submit, r.area, r.chip('bug'), r.chip('other')].every((e) => e.disabled)).toBe(true);
    // A chip cannot be chosen meanwhile, and input cannot enable Send.
    r.chip('bug').click();
    expect(r.chip('bug').getAttribute('aria-pressed')).toBe('false');
    type(r.area, 'more');
    expect(r.submit.disabled).toBe(true);
    type(r.area, '');

    await vi.advanceTimersByTimeAsync(THANKS_MS - 1);
    expect(r.thanks.hidden).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.thanks.hidden).toBe(true);
    expect(r.area.disabled).toBe(false);
    expect(r.chip('bug').disabled).toBe(false);
    expect(r.submit.textContent).toBe(t('feedback.submit'));
    expect(r.submit.disabled).toBe(true);
    type(r.area, 'again');
    expect(r.submit.disabled).toBe(false);
  });

  it('shows the retry toast when the real client meets a server that never answers', async () => {
    const fake = new FakeContext();
    const root = mount(
      feedbackGroup({
        client: new FeedbackClient({ baseUrl: async () => 'https://api.example.test', token: async () => '', fetch: () => new Promise<Response>(() => {}) }),
        region: () => null,
        locale: () => 'en-US',
        now: () => Date.now(),
      }),
      fake,
    );
    type($<HTMLTextAreaElement>(root, '#feedback-message'), 'hello');
    $(root, '#feedback-submit').click();
    await vi.advanceTimersByTimeAsync(14_999);
    expect(fake.toasts).toEqual([]);
    expect($(root, '#feedback-submit').textContent).toBe(t('feedback.sending'));
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.toasts).toEqual([['FEEDBACK_SEND_ERR', t('feedback.errorRetry')]]);
    expect($<HTMLButtonElement>(root, '#feedback-submit').disabled).toBe(false);
  });
});

describe('the changelog group', () => {
  it.each([
    ['zh-CN', 'zh-CN'],
    ['en-US', 'en-US'],
    ['zh-TW', 'zh-CN'],
    ['ja-JP', 'en-US'],
    ['ko-KR', 'en-US'],
    ['es-ES', 'en-US'],
  ] as const)('shows %s the highlights of %s', (locale, list) => {
    expect(highlightsFor(locale)).toBe(RELEASE_HIGHLIGHTS[list]);
  });

  it('shows the version, the eight highlights and the check button', () => {
    const root = mount(changelogGroup(() => 'en-US'));
    expect(root.querySelector('.settings-changelog-number')?.textContent).toBe('v0.0.0-test');
    const items = [...root.querySelectorAll('.settings-changelog-highlights li')].map((li) => li.textContent);
    expect(items).toHaveLength(8);
    expect(items[0]).toMatch(/^macOS: rebuilt audio capture/);
    const check = $(root, '.settings-changelog-check');
    expect(check.dataset.action).toBe('check-update');
    expect(check.textContent).toBe(t('settings.changelog.checkUpdate'));
  });
});
