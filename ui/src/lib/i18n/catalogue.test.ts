import { afterEach, describe, expect, it, vi } from 'vitest';
import { CATALOGUE, TEXT_FILES } from './catalogue';
import { setLocale, t, type TextParams } from './index';
import { SUPPORTED_LOCALES, type Texts } from './types';

// How many keys each family (the key's first segment) holds. A family that comes up short has
// lost texts; one that comes up long holds a key no page asks for.
const FAMILY_SIZES: ReadonlyArray<[string, number]> = [
  ['settings', 293],
  ['agent', 118],
  ['onboarding', 72],
  ['signin', 63],
  ['history', 55],
  ['tray', 42],
  ['account', 34],
  ['feedback', 30],
  ['result', 29],
  ['home', 28],
  ['reward', 27],
  ['plaza', 15],
  ['models', 12],
  ['update', 10],
  ['capsule', 11],
  ['main', 9],
  ['state', 7],
  ['press', 3],
  ['source', 7],
  ['tab', 3],
  ['shell', 3],
  ['pending', 4],
  ['community', 6],
  ['common', 4],
  ['toast', 5],
  ['bindingsNotice', 3],
  ['recent', 2],
  ['date', 1],
];

const PLACEHOLDER_NAMES = new Set(
  (
    'count key err name chars n keys amount title total version model threshold code minutes answer budget ' +
    'used pct label role sym sec current hours ratio sample term provider instruction truncated source toggle visible'
  ).split(' '),
);

// The one text shown as markup, and the tags it may use.
const MARKUP_KEY = 'history.privacy.hintOff';
const MARKUP_TAGS = new Set(['strong', 'em']);

const rows: Array<[string, Texts]> = Object.values(TEXT_FILES).flatMap((file) => Object.entries(file));

function placeholders(text: string): string[] {
  return [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();
}

describe('catalogue', () => {
  it('holds every key once, in one source file', () => {
    const seen = new Map<string, string>();
    for (const [file, fileRows] of Object.entries(TEXT_FILES)) {
      for (const key of Object.keys(fileRows)) {
        expect(seen.get(key), `${key} in ${file}`).toBeUndefined();
        seen.set(key, file);
      }
    }
    expect(seen.size).toBe(896);
    for (const locale of SUPPORTED_LOCALES) expect(CATALOGUE[locale].size).toBe(896);
  });

  it.each(FAMILY_SIZES)('family %s holds %i keys', (family, size) => {
    expect(rows.filter(([key]) => key.split('.')[0] === family).map(([key]) => key)).toHaveLength(size);
  });

  it('names keys as dotted lowerCamel paths of two to five segments', () => {
    const segment = /^[a-z][A-Za-z0-9]*$/;
    const bad = rows
      .map(([key]) => key)
      .filter((key) => {
        const parts = key.split('.');
        if (parts.length < 2 || parts.length > 5) return true;
        // The language selector's options end in the locale tag itself.
        const last = key.startsWith('settings.language.option.') ? parts.pop()! : null;
        if (last !== null && !(SUPPORTED_LOCALES as readonly string[]).includes(last)) return true;
        return !parts.every((p) => segment.test(p));
      });
    expect(bad).toEqual([]);
  });

  it('has a non-empty text in every locale', () => {
    const empty = rows.flatMap(([key, texts]) =>
      Object.entries(texts)
        .filter(([, text]) => typeof text !== 'string' || text.trim() === '')
        .map(([field]) => `${key} (${field})`),
    );
    expect(empty).toEqual([]);
  });

  it('uses the same placeholders in every locale of a key', () => {
    const uneven = rows.filter(([, texts]) => {
      const names = Object.values(texts).map((text) => placeholders(text).join(','));
      return names.some((n) => n !== names[0]);
    });
    expect(uneven.map(([key]) => key)).toEqual([]);
  });

  it('uses only the known placeholder names', () => {
    const unknown = rows.flatMap(([key, texts]) =>
      placeholders(texts.zh)
        .filter((name) => !PLACEHOLDER_NAMES.has(name))
        .map((name) => `${key}: {${name}}`),
    );
    expect(unknown).toEqual([]);
  });

  it('keeps markup to the one text shown as markup, with its allowed tags balanced', () => {
    const tag = /<\/?[A-Za-z][A-Za-z0-9]*[^>]*>/;
    const withMarkup = rows.filter(([, texts]) => Object.values(texts).some((text) => tag.test(text)));
    expect(withMarkup.map(([key]) => key)).toEqual([MARKUP_KEY]);
    for (const text of Object.values(TEXT_FILES.history[MARKUP_KEY])) {
      const stack: string[] = [];
      for (const m of text.matchAll(/<(\/?)([a-z]+)>/g)) {
        expect(MARKUP_TAGS.has(m[2]), text).toBe(true);
        if (m[1] === '') stack.push(m[2]);
        else expect(stack.pop(), text).toBe(m[2]);
      }
      expect(stack, text).toEqual([]);
      // Only bare tags: no attributes, no stray angle brackets.
      expect(text.replace(/<\/?(strong|em)>/g, ''), text).not.toMatch(/[<>]/);
    }
  });
});

describe('filled texts', () => {
  // Outside the program setLocale only switches this module's language.
  afterEach(async () => {
    await setLocale('zh-CN');
  });

  it.each<[string, TextParams | undefined, string, string]>([
    ['tray.version', { version: '0.2.8' }, '版本 0.2.8', 'Version 0.2.8'],
    ['signin.phoneResendIn', { sec: 60 }, '60 秒后可重发', 'Resend in 60s'],
    ['settings.dict.count', { count: 0 }, '0 条词条', '0 entries'],
    ['settings.dict.count', undefined, '{count} 条词条', '{count} entries'],
    ['settings.dict.count', { n: 3 }, '{count} 条词条', '{count} entries'],
    ['main.toast.deleteFailed', { err: 'database is locked' }, '删除失败: database is locked', 'Delete failed: database is locked'],
    ['date.yesterday', undefined, '昨天 ', 'Yesterday '],
    ['no.such.key', { count: 1 }, 'no.such.key', 'no.such.key'],
  ])('%s with %j', async (key, params, zh, en) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(t(key, params)).toBe(zh);
    await setLocale('en-US');
    expect(t(key, params)).toBe(en);
  });

  it('takes a catalogue text as a value', async () => {
    await setLocale('en-US');
    const amount = t('reward.amount');
    expect(t('reward.desc', { amount, threshold: 5000 })).toContain(amount);
  });
});
