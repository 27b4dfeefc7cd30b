// The shape of the string catalogue's source files: one row per key, holding the key's text in
// each interface language. Rows keep a key's five texts side by side so a missing translation or a
// dropped placeholder shows up next to its siblings.

export const SUPPORTED_LOCALES = ['zh-CN', 'en-US', 'ja-JP', 'ko-KR', 'es-ES'] as const;

export type Locale = (typeof SUPPORTED_LOCALES)[number];

export const DEFAULT_LOCALE: Locale = 'zh-CN';

/** A key's texts; the field names are the languages of the five locales, in their order. */
export interface Texts {
  zh: string;
  en: string;
  ja: string;
  ko: string;
  es: string;
}

export type Rows = Readonly<Record<string, Texts>>;

/** Which row field holds each locale's text. */
export const ROW_FIELD: Readonly<Record<Locale, keyof Texts>> = {
  'zh-CN': 'zh',
  'en-US': 'en',
  'ja-JP': 'ja',
  'ko-KR': 'ko',
  'es-ES': 'es',
};
