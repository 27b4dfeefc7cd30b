// The translation settings shared by the tray popup and the main window: the languages, the
// outputs a translation may have, which (input, output) pairs make sense, and which preference
// changes concern the quick settings.

export interface Language {
  id: string;
  /** The language's own name. */
  name: string;
  /** The Chinese name, shown beside the own name in a Chinese interface; null for Chinese itself. */
  chinese: string | null;
  dir: 'ltr' | 'rtl';
  /** Whether it can be spoken as the input language (every language can be an output). */
  input: boolean;
}

function lang(id: string, name: string, chinese: string | null, dir: 'ltr' | 'rtl' = 'ltr', input = true): Language {
  return { id, name, chinese, dir, input };
}

export const LANGUAGES: readonly Language[] = [
  lang('zh', '中文', null),
  lang('en', 'English', '英语'),
  lang('ja', '日本語', '日语'),
  lang('ko', '한국어', '韩语'),
  lang('ru', 'Русский', '俄语'),
  lang('fr', 'Français', '法语'),
  lang('es', 'Español', '西班牙语'),
  lang('ar', 'العربية', '阿拉伯语', 'rtl'),
  lang('de', 'Deutsch', '德语'),
  lang('th', 'ไทย', '泰语'),
  lang('vi', 'Tiếng Việt', '越南语'),
  lang('hi', 'हिन्दी', '印地语'),
  lang('pt', 'Português', '葡萄牙语'),
  lang('it', 'Italiano', '意大利语'),
  lang('ms', 'Bahasa Melayu', '马来语'),
  lang('id', 'Bahasa Indonesia', '印尼语'),
  lang('fil', 'Filipino', '菲律宾语'),
  lang('tr', 'Türkçe', '土耳其语'),
  lang('el', 'Ελληνικά', '希腊语'),
  lang('cs', 'Čeština', '捷克语'),
  lang('ur', 'اردو', '乌尔都语', 'rtl'),
  lang('bn', 'বাংলা', '孟加拉语'),
  lang('ta', 'தமிழ்', '泰米尔语'),
  lang('uk', 'Українська', '乌克兰语'),
  lang('kk', 'Қазақ тілі', '哈萨克语'),
  lang('uz', 'Oʻzbekcha', '乌兹别克语'),
  lang('pl', 'Polski', '波兰语'),
  lang('mn', 'Монгол хэл', '蒙古语'),
  lang('sw', 'Kiswahili', '斯瓦希里语'),
  lang('ha', 'Hausa', '豪萨语'),
  lang('fa', 'فارسی', '波斯语', 'rtl'),
  lang('nl', 'Nederlands', '荷兰语'),
  lang('sv', 'Svenska', '瑞典语'),
  lang('ro', 'Română', '罗马尼亚语'),
  lang('bg', 'Български', '保加利亚语'),
  lang('ug', 'ئۇيغۇرچە', '维吾尔语', 'rtl'),
  lang('bo', 'བོད་ཡིག', '藏语'),
  lang('mn-Cyrl', 'Монгол (кирилл)', '蒙古语·西里尔', 'ltr', false),
  lang('mn-Mong', 'ᠮᠣᠩᠭᠣᠯ (ᠮᠣᠩᠭᠣᠯ ᠪᠢᠴᠢᠭ)', '蒙古语·传统蒙文', 'ltr', false),
];

const BY_ID: ReadonlyMap<string, Language> = new Map(LANGUAGES.map((l) => [l.id, l]));

export function findLanguage(id: string): Language | undefined {
  return BY_ID.get(id);
}

/** The Chinese annotation of a language, only for a Chinese interface ("zh…" locales). */
export function chineseAnnotation(id: string, locale: string): string | null {
  if (!locale.startsWith('zh')) return null;
  return BY_ID.get(id)?.chinese ?? null;
}

export const SAME_OUTPUT = 'same';
export const LANGUAGE_PREFIX = 'language:';

export interface TranslationStyle {
  id: string;
  /** Catalogue key of the label on the main row. */
  mainLabel: string;
  /** Catalogue key of the label in the output list. */
  listLabel: string;
}

/** Chinese styles: outputs valid only with Chinese input. */
export const TRANSLATION_STYLES: readonly TranslationStyle[] = [
  { id: 'style:beijing', mainLabel: 'settings.translation.toBeijing', listLabel: 'tray.style.beijing' },
  { id: 'style:sichuan', mainLabel: 'settings.translation.toSichuan', listLabel: 'tray.style.sichuan' },
  { id: 'style:cantonese_light', mainLabel: 'settings.translation.toCantonese', listLabel: 'tray.style.cantonese' },
  { id: 'style:wuhan', mainLabel: 'settings.translation.toWuhan', listLabel: 'tray.style.wuhan' },
];

const STYLE_IDS: ReadonlySet<string> = new Set(TRANSLATION_STYLES.map((s) => s.id));

export interface TranslationPair {
  source: string;
  destination: string;
}

/** The pair each value of the earlier single-value setting stood for. */
export const LEGACY_TRANSLATION_TARGETS: Readonly<Record<string, TranslationPair>> = {
  zh_to_en: { source: 'zh', destination: 'language:en' },
  zh_to_ja: { source: 'zh', destination: 'language:ja' },
  zh_to_ko: { source: 'zh', destination: 'language:ko' },
  zh_to_es: { source: 'zh', destination: 'language:es' },
  en_to_zh: { source: 'en', destination: 'language:zh' },
  ja_to_zh: { source: 'ja', destination: 'language:zh' },
  zh_to_beijing: { source: 'zh', destination: 'style:beijing' },
  zh_to_sichuan: { source: 'zh', destination: 'style:sichuan' },
  zh_to_cantonese_light: { source: 'zh', destination: 'style:cantonese_light' },
  zh_to_wuhan: { source: 'zh', destination: 'style:wuhan' },
};

const DEFAULT_PAIR: TranslationPair = { source: 'zh', destination: 'language:en' };

function isInputLanguage(id: string): boolean {
  return BY_ID.get(id)?.input === true;
}

export function isStyleOutput(destination: string): boolean {
  return STYLE_IDS.has(destination);
}

export function isValidTranslationPair(source: string, destination: string): boolean {
  if (!isInputLanguage(source)) return false;
  if (destination === SAME_OUTPUT) return true;
  if (destination.startsWith(LANGUAGE_PREFIX)) return BY_ID.has(destination.slice(LANGUAGE_PREFIX.length));
  return isStyleOutput(destination) && source === 'zh';
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

/** The pair in force: the stored pair when valid, else the earlier setting's pair, else zh → English. */
export function effectiveTranslationPair(prefs: unknown): TranslationPair {
  const p = typeof prefs === 'object' && prefs !== null ? (prefs as Record<string, unknown>) : {};
  const source = text(p.translation_source_language);
  const destination = text(p.translation_destination);
  if (isValidTranslationPair(source, destination)) return { source, destination };
  const target = text(p.translation_target);
  if (Object.hasOwn(LEGACY_TRANSLATION_TARGETS, target)) return { ...LEGACY_TRANSLATION_TARGETS[target] };
  return { ...DEFAULT_PAIR };
}

export type SwapBlocker = 'fixed_destination' | 'target_not_voice_input';

/** Why the pair cannot be swapped, or null when it can. */
export function translationSwapBlocker(source: string, destination: string): SwapBlocker | null {
  if (!destination.startsWith(LANGUAGE_PREFIX)) return 'fixed_destination';
  if (!isInputLanguage(source) || !isInputLanguage(destination.slice(LANGUAGE_PREFIX.length))) {
    return 'target_not_voice_input';
  }
  return null;
}

/** The pair the other way round, or null when a blocker stands in the way. */
export function swapTranslationPair(source: string, destination: string): TranslationPair | null {
  if (translationSwapBlocker(source, destination) !== null) return null;
  return { source: destination.slice(LANGUAGE_PREFIX.length), destination: LANGUAGE_PREFIX + source };
}

/**
 * The pair after choosing a new input language: the output stays when it still makes sense,
 * otherwise Chinese input goes to English and any other input to Chinese.
 */
export function pairWithSource(source: string, destination: string): TranslationPair {
  if (isValidTranslationPair(source, destination)) return { source, destination };
  return { source, destination: source === 'zh' ? 'language:en' : 'language:zh' };
}

/** The preference keys the quick settings show. */
export const TRAY_PREFERENCE_KEYS: ReadonlySet<string> = new Set([
  'mic_device_id',
  'windows_keyboard_scheme',
  'input_bindings',
  'translation_source_language',
  'translation_destination',
]);

/**
 * The changed keys of a `preferences_changed` payload when they all concern the quick settings,
 * duplicates dropped; null for any other payload.
 */
export function filterTrayPreferenceChange(payload: unknown): { keys: string[] } | null {
  if (typeof payload !== 'object' || payload === null || Array.isArray(payload)) return null;
  const names = Object.keys(payload);
  if (names.length !== 1 || names[0] !== 'keys') return null;
  const keys = (payload as { keys: unknown }).keys;
  if (!Array.isArray(keys) || keys.length === 0) return null;
  if (!keys.every((k) => typeof k === 'string' && TRAY_PREFERENCE_KEYS.has(k))) return null;
  return { keys: [...new Set(keys as string[])] };
}
