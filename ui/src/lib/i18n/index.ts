// The pages' interface language: which of the five languages this window shows, the look-up of
// texts by key, and the one stored choice that keeps every window on the same language.
//
// Each window loads its own copy of this module and so holds its own current locale; the
// program's `locale` preference is the common truth, read on start and again whenever another
// window changes it. Only the main window may store it: elsewhere the program refuses the store,
// and the change stays local to that window.

import { invoke, isInsideProgram } from '../ipc';
import { CATALOGUE } from './catalogue';
import { DEFAULT_LOCALE, ROW_FIELD, SUPPORTED_LOCALES, type Locale } from './types';

export { DEFAULT_LOCALE, SUPPORTED_LOCALES, type Locale } from './types';

/** Values for a text's `{name}` placeholders; each is written as text. */
export type TextParams = Readonly<Record<string, string | number | boolean>>;

// Language prefixes in the order they are tried: each locale's language.
const PREFIXES: ReadonlyArray<[string, Locale]> = SUPPORTED_LOCALES.map((locale) => [ROW_FIELD[locale], locale]);

let current: Locale = DEFAULT_LOCALE;

/** Maps any language tag (a webview language, a stored value) to one of the five locales. */
export function resolveLocale(tag?: string | null): Locale {
  if (!tag) return DEFAULT_LOCALE;
  const lower = tag.toLowerCase();
  for (const [prefix, locale] of PREFIXES) {
    if (lower.startsWith(prefix)) return locale;
  }
  return DEFAULT_LOCALE;
}

export function isSupportedLocale(tag: unknown): tag is Locale {
  return typeof tag === 'string' && (SUPPORTED_LOCALES as readonly string[]).includes(tag);
}

export function getLocale(): Locale {
  return current;
}

// The stored choice; '' when none is stored, the page runs outside the program, or the read fails.
async function readStoredLocale(): Promise<string> {
  if (!isInsideProgram()) return '';
  try {
    const prefs = await invoke<{ locale?: unknown } | null>('get_preferences');
    const locale = prefs?.locale;
    return typeof locale === 'string' ? locale : '';
  } catch {
    return '';
  }
}

/**
 * Takes the stored language, else the webview's own, and tells whether one was stored; one read
 * of the preferences. Never fails.
 */
export async function loadLocale(): Promise<{ locale: Locale; stored: boolean }> {
  const stored = await readStoredLocale();
  current = stored !== '' ? resolveLocale(stored) : resolveLocale(navigator.language);
  return { locale: current, stored: stored !== '' };
}

/** Takes the stored language, else the webview's own; never fails. */
export async function initLocale(): Promise<Locale> {
  return (await loadLocale()).locale;
}

/**
 * Shows and stores a language. Only the five tags as written are taken (no prefix matching here):
 * anything else shows and stores the default. A refused or failed store is ignored; this
 * window has switched either way.
 */
export async function setLocale(tag: string): Promise<Locale> {
  current = isSupportedLocale(tag) ? tag : DEFAULT_LOCALE;
  if (isInsideProgram()) {
    try {
      await invoke('update_preference', { key: 'locale', value: current });
    } catch {
      // The store is best effort: other windows keep their language until one is stored.
    }
  }
  return current;
}

export async function hasStoredLocale(): Promise<boolean> {
  return (await readStoredLocale()) !== '';
}

function lookUp(key: string): string {
  const text = CATALOGUE[current].get(key) ?? (current !== DEFAULT_LOCALE ? CATALOGUE[DEFAULT_LOCALE].get(key) : undefined);
  if (text !== undefined) return text;
  if (import.meta.env.DEV) console.warn(`[i18n] missing key "${key}" (locale ${current})`);
  return key;
}

// One pass over the text, so a value that itself holds "{...}" is never expanded again.
function fill(text: string, params: TextParams): string {
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.hasOwn(params, name) ? String(params[name]) : whole,
  );
}

/**
 * A key's text in the current locale, falling back to the Chinese text and then to the key.
 * With params, each `{name}` that params names is replaced; the others stay as they are.
 * The result is plain text: put it in the page as text, never as markup.
 */
export function t(key: string, params?: TextParams): string {
  const text = lookUp(key);
  return params ? fill(text, params) : text;
}

// The tags a catalogue text may carry when it is shown as markup; anything else is text.
const MARKUP_TAG = /<(\/?)(strong|em)>/g;

/**
 * A key's text as page nodes, for the one text that carries emphasis markup. Only bare <strong>
 * and <em> become elements; every other character, and every filled-in value, stays text.
 */
export function tMarkup(key: string, params?: TextParams, doc: Document = document): DocumentFragment {
  const fragment = doc.createDocumentFragment();
  const open: Node[] = [fragment];
  const append = (text: string) => {
    if (text !== '') open[open.length - 1].appendChild(doc.createTextNode(params ? fill(text, params) : text));
  };
  const text = lookUp(key);
  let last = 0;
  for (const m of text.matchAll(MARKUP_TAG)) {
    append(text.slice(last, m.index));
    last = m.index + m[0].length;
    const top = open[open.length - 1];
    if (m[1] === '') {
      const el = doc.createElement(m[2]);
      top.appendChild(el);
      open.push(el);
    } else if (open.length > 1 && (top as Element).localName === m[2]) {
      open.pop();
    } else {
      append(m[0]); // a closing tag with nothing to close is shown as written
    }
  }
  append(text.slice(last));
  return fragment;
}
