import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// A small catalogue, so fallback and filling can be shown without depending on the real texts.
vi.mock('./catalogue', () => {
  const zh = new Map([
    ['demo.both', '两种 {count} 条'],
    ['demo.zhOnly', '只有中文'],
    ['demo.fill', '{a} 与 {b} 与 {a}'],
    ['demo.markup', '<strong>开启：</strong>请在 <em>{path}</em> 打开 1<2 </strong>。'],
  ]);
  const en = new Map([
    ['demo.both', 'both {count} items'],
    ['demo.fill', '{a} and {b} and {a}'],
    ['demo.markup', '<strong>On:</strong> go to <em>{path}</em>.'],
  ]);
  const empty = new Map<string, string>();
  return { CATALOGUE: { 'zh-CN': zh, 'en-US': en, 'ja-JP': empty, 'ko-KR': empty, 'es-ES': empty } };
});

const ipc = vi.hoisted(() => ({ invoke: vi.fn(), inside: true }));
vi.mock('../ipc', () => ({ invoke: ipc.invoke, isInsideProgram: () => ipc.inside }));

import { getLocale, hasStoredLocale, initLocale, resolveLocale, setLocale, t, tMarkup } from './index';

let language = 'en-US';
beforeEach(() => {
  ipc.invoke.mockReset();
  ipc.inside = true;
  language = 'en-US';
  vi.spyOn(navigator, 'language', 'get').mockImplementation(() => language);
});
afterEach(async () => {
  vi.restoreAllMocks();
  ipc.inside = false;
  await setLocale('zh-CN');
});

/** Answers get_preferences with the stored locale (or fails with an Error) and records stores. */
function program(stored: unknown) {
  const stores: unknown[] = [];
  ipc.invoke.mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
    if (cmd === 'get_preferences') {
      if (stored instanceof Error) throw stored;
      return stored === undefined ? {} : { locale: stored };
    }
    if (cmd === 'update_preference') {
      stores.push(args);
      return null;
    }
    throw new Error(`unexpected ${cmd}`);
  });
  return stores;
}

describe('resolveLocale', () => {
  it.each([
    [undefined, 'zh-CN'],
    ['', 'zh-CN'],
    ['ZH-TW', 'zh-CN'],
    ['zh-Hant-HK', 'zh-CN'],
    ['en-GB', 'en-US'],
    ['english', 'en-US'],
    ['EN', 'en-US'],
    ['ja', 'ja-JP'],
    ['ko-KR', 'ko-KR'],
    ['es-MX', 'es-ES'],
    ['fr-FR', 'zh-CN'],
    ['e', 'zh-CN'],
  ])('%s gives %s', (tag, locale) => {
    expect(resolveLocale(tag)).toBe(locale);
  });
});

describe('setLocale', () => {
  it.each([
    ['en', 'zh-CN'],
    ['en-US', 'en-US'],
    ['en-us', 'zh-CN'],
    ['ja-JP', 'ja-JP'],
    ['fr-FR', 'zh-CN'],
    ['', 'zh-CN'],
  ])('%s shows and stores %s', async (tag, locale) => {
    const stores = program('');
    expect(await setLocale(tag)).toBe(locale);
    expect(getLocale()).toBe(locale);
    expect(stores).toEqual([{ key: 'locale', value: locale }]);
  });

  it('keeps the new language when the program refuses the store', async () => {
    ipc.invoke.mockRejectedValue(new Error('generic preference updates are restricted to main'));
    expect(await setLocale('ko-KR')).toBe('ko-KR');
    expect(getLocale()).toBe('ko-KR');
  });

  it('stores nothing outside the program', async () => {
    ipc.inside = false;
    expect(await setLocale('es-ES')).toBe('es-ES');
    expect(ipc.invoke).not.toHaveBeenCalled();
  });
});

describe('initLocale and hasStoredLocale', () => {
  it.each([
    ['a stored tag', 'ja-JP', 'fr-FR', 'ja-JP', true],
    ['a stored tag in another form', 'en-GB', 'zh-CN', 'en-US', true],
    ['a stored tag of no known language', 'fr', 'en-US', 'zh-CN', true],
    ['nothing stored', '', 'en-US', 'en-US', false],
    ['no locale in the answer', undefined, 'ko', 'ko-KR', false],
    ['a locale that is not text', 42, 'es-AR', 'es-ES', false],
    ['a failing read', new Error('channel closed'), 'ja-JP', 'ja-JP', false],
    ['nothing stored and an unknown webview language', '', 'de-DE', 'zh-CN', false],
  ])('%s', async (_case, stored, webview, locale, hasStored) => {
    program(stored);
    language = webview as string;
    expect(await initLocale()).toBe(locale);
    expect(getLocale()).toBe(locale);
    expect(await hasStoredLocale()).toBe(hasStored);
  });

  it('follows the webview outside the program without calling it', async () => {
    ipc.inside = false;
    language = 'ko-KR';
    expect(await initLocale()).toBe('ko-KR');
    expect(await hasStoredLocale()).toBe(false);
    expect(ipc.invoke).not.toHaveBeenCalled();
  });

  it('leaves the store alone', async () => {
    const stores = program('ja-JP');
    await initLocale();
    expect(stores).toEqual([]);
  });
});

describe('t', () => {
  it('looks up the current locale, then Chinese, then gives the key with a warning', async () => {
    ipc.inside = false;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await setLocale('en-US');
    expect(t('demo.both')).toBe('both {count} items');
    expect(t('demo.zhOnly')).toBe('只有中文');
    expect(warn).not.toHaveBeenCalled();
    expect(t('demo.nowhere')).toBe('demo.nowhere');
    expect(warn).toHaveBeenCalledTimes(1);
    expect(String(warn.mock.calls[0][0])).toMatch(/^\[i18n\] missing key .*demo\.nowhere.*en-US/);
    await setLocale('ja-JP');
    expect(t('demo.both')).toBe('两种 {count} 条');
  });

  it.each([
    ['no params', undefined, '{a} 与 {b} 与 {a}'],
    ['every name', { a: 1, b: 'x' }, '1 与 x 与 1'],
    ['a missing name', { a: 0 }, '0 与 {b} 与 0'],
    ['unrelated names', { c: 'z' }, '{a} 与 {b} 与 {a}'],
    ['values holding braces', { a: '{b}', b: '{a}' }, '{b} 与 {a} 与 {b}'],
    ['values holding markup', { a: '<b>', b: false }, '<b> 与 false 与 <b>'],
  ])('fills %s', (_case, params, text) => {
    expect(t('demo.fill', params)).toBe(text);
  });

  it('does not take names from the prototype chain', () => {
    const params = Object.create({ b: 'inherited' }) as Record<string, string>;
    params.a = 'own';
    expect(t('demo.fill', params)).toBe('own 与 {b} 与 own');
  });
});

describe('tMarkup', () => {
  function html(fragment: DocumentFragment): string {
    const div = document.createElement('div');
    div.appendChild(fragment);
    return div.innerHTML;
  }

  it('makes elements of the allowed tags only, and text of everything else', () => {
    const out = html(tMarkup('demo.markup', { path: '<img src=x onerror=alert(1)>' }));
    expect(out).toBe(
      '<strong>开启：</strong>请在 <em>&lt;img src=x onerror=alert(1)&gt;</em> 打开 1&lt;2 &lt;/strong&gt;。',
    );
  });

  it('follows the current locale', async () => {
    ipc.inside = false;
    await setLocale('en-US');
    expect(html(tMarkup('demo.markup', { path: 'Settings' }))).toBe('<strong>On:</strong> go to <em>Settings</em>.');
  });
});
