// The language group: the interface language (stored, then the window reloads), the voice input
// language (always automatic) and the translation pair with its swap.
import { getLocale, isSupportedLocale, SUPPORTED_LOCALES, t, DEFAULT_LOCALE } from '../../../lib/i18n';
import {
  chineseAnnotation,
  isStyleOutput,
  isValidTranslationPair,
  LANGUAGE_PREFIX,
  LANGUAGES,
  LEGACY_TRANSLATION_TARGETS,
  SAME_OUTPUT,
  swapTranslationPair,
  translationSwapBlocker,
  TRANSLATION_STYLES,
  type TranslationPair,
} from '../../../lib/languages';
import { card, el } from './controls';
import { registerSettingsGroup, type SettingsGroupContext } from './group-host';
import { MIRROR, readMirror, writeMirror } from './mirrors';

const PAIR_KEYS = ['translation_source_language', 'translation_destination'] as const;
const CHINESE_TARGET: string = `${LANGUAGE_PREFIX}zh`;
const DEFAULT_PAIR: TranslationPair = { source: 'zh', destination: `${LANGUAGE_PREFIX}en` };

let reloadPage: () => void = () => location.reload();

/** Replaces the reload after a locale change (tests). */
export function setReloadForTesting(reload: () => void): void {
  reloadPage = reload;
}

function text(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined;
}

/**
 * The pair shown: the record's pair (each half falling back to its mirror) when valid; else the
 * pair of the older single target (the record's, else its mirror's); else Chinese to English.
 */
export function resolveTranslationPair(prefs: Record<string, unknown>): TranslationPair {
  const source = text(prefs.translation_source_language) ?? readMirror(MIRROR.translationSource);
  const destination = text(prefs.translation_destination) ?? readMirror(MIRROR.translationDestination);
  if (isValidTranslationPair(source, destination)) return { source, destination };
  const target = text(prefs.translation_target) ?? readMirror(MIRROR.translationTarget);
  if (Object.hasOwn(LEGACY_TRANSLATION_TARGETS, target)) return { ...LEGACY_TRANSLATION_TARGETS[target] };
  return { ...DEFAULT_PAIR };
}

/** The pair a change asks for: an invalid one goes to Chinese output. */
export function requestedPair(source: string, destination: string): TranslationPair {
  if (isValidTranslationPair(source, destination)) return { source, destination };
  return { source, destination: CHINESE_TARGET };
}

/** Clears a stored voice language: the input language is always recognised from the speech. */
export function resetVoiceLanguage(ctx: Pick<SettingsGroupContext, 'invoke' | 'preferences'>): void {
  const prefs = ctx.preferences();
  if (typeof prefs.voice_language !== 'string' || prefs.voice_language === '') return;
  prefs.voice_language = '';
  ctx.invoke('update_preference', { key: 'voice_language', value: '' }).catch(() => {});
}

function languageOption(id: string, locale: string): HTMLOptionElement {
  const language = LANGUAGES.find((l) => l.id === id)!;
  const annotation = chineseAnnotation(id, locale);
  const option = el('option', '', annotation === null ? language.name : `${language.name} · ${annotation}`);
  // An annotated label mixes scripts; it reads left to right.
  option.dir = annotation === null ? language.dir : 'ltr';
  return option;
}

function localeRow(parent: HTMLElement, choose: (tag: string) => void): void {
  const row = el('label', 'settings-row');
  const label = el('span', 'settings-row-text');
  label.append(el('span', 'settings-row-label', t('settings.language.uiLabel')), el('span', 'settings-row-desc', t('settings.language.uiDesc')));
  const select = el('select', 'settings-locale');
  select.id = 'settings-locale';
  for (const locale of SUPPORTED_LOCALES) {
    const option = el('option', '', t(`settings.language.option.${locale}`));
    option.value = locale;
    select.append(option);
  }
  select.value = getLocale();
  select.addEventListener('change', () => choose(select.value));
  row.append(label, select);
  parent.append(row);
}

class TranslationPairView {
  private readonly source = el('select', 'settings-translation-source');
  private readonly destination = el('select', 'settings-translation-destination');
  private readonly swap = el('button', 'settings-translation-swap', '⇄');
  private readonly hint = el('p', 'settings-translation-hint');
  private pair: TranslationPair;

  constructor(
    parent: HTMLElement,
    private readonly ctx: SettingsGroupContext,
  ) {
    this.pair = resolveTranslationPair(ctx.preferences());
    this.source.id = 'settings-translation-source';
    this.destination.id = 'settings-translation-destination';
    this.source.setAttribute('aria-label', t('settings.translation.source'));
    this.destination.setAttribute('aria-label', t('settings.translation.destination'));
    this.swap.type = 'button';
    this.swap.title = t('settings.translation.swap');
    this.swap.setAttribute('aria-label', t('settings.translation.swap'));
    this.fillOptions();
    const row = el('div', 'settings-translation-row');
    row.append(this.source, this.swap, this.destination);
    parent.append(row, this.hint);
    this.source.addEventListener('change', () => void this.request(requestedPair(this.source.value, this.pair.destination)));
    this.destination.addEventListener('change', () => void this.request(requestedPair(this.pair.source, this.destination.value)));
    this.swap.addEventListener('click', () => {
      const swapped = swapTranslationPair(this.pair.source, this.pair.destination);
      if (swapped) void this.request(requestedPair(swapped.source, swapped.destination));
    });
    this.draw();
  }

  /** The pair as the copy now holds it, written to both mirrors and drawn. */
  resync(): void {
    this.pair = resolveTranslationPair(this.ctx.preferences());
    writeMirror(MIRROR.translationSource, this.pair.source);
    writeMirror(MIRROR.translationDestination, this.pair.destination);
    this.draw();
  }

  private fillOptions(): void {
    const locale = getLocale();
    for (const language of LANGUAGES) {
      if (!language.input) continue;
      const option = languageOption(language.id, locale);
      option.value = language.id;
      this.source.append(option);
    }
    const same = el('option', '', t('settings.translation.same'));
    same.value = SAME_OUTPUT;
    const languages = el('optgroup');
    languages.label = t('settings.translation.languages');
    for (const language of LANGUAGES) {
      const option = languageOption(language.id, locale);
      option.value = LANGUAGE_PREFIX + language.id;
      languages.append(option);
    }
    const styles = el('optgroup');
    styles.label = t('settings.translation.styles');
    for (const style of TRANSLATION_STYLES) {
      const option = el('option', '', t(style.mainLabel));
      option.value = style.id;
      styles.append(option);
    }
    this.destination.append(same, languages, styles);
  }

  private draw(): void {
    const { source, destination } = this.pair;
    this.source.value = source;
    for (const option of this.destination.querySelectorAll('option')) {
      if (isStyleOutput(option.value)) option.disabled = source !== 'zh';
    }
    this.destination.value = destination;
    const blocker = translationSwapBlocker(source, destination);
    this.swap.disabled = blocker !== null;
    this.hint.textContent =
      blocker === null
        ? ''
        : t(blocker === 'fixed_destination' ? 'settings.translation.swapFixed' : 'settings.translation.swapUnavailable');
    this.hint.hidden = blocker === null;
  }

  private async request(next: TranslationPair): Promise<void> {
    try {
      const record = await this.ctx.invoke<Record<string, unknown> | null>('set_translation_preferences', {
        source: next.source,
        destination: next.destination,
      });
      const prefs = this.ctx.preferences();
      const saved = record ?? {};
      prefs.translation_source_language = text(saved.translation_source_language) ?? next.source;
      prefs.translation_destination = text(saved.translation_destination) ?? next.destination;
      this.pair = { source: prefs.translation_source_language as string, destination: prefs.translation_destination as string };
      writeMirror(MIRROR.translationSource, this.pair.source);
      writeMirror(MIRROR.translationDestination, this.pair.destination);
    } catch {
      console.warn('[settings] update unified translation preferences failed');
    }
    this.draw();
  }
}

export function mountLanguageGroup(container: HTMLElement, ctx: SettingsGroupContext): void {
  resetVoiceLanguage(ctx);

  localeRow(card(container), (tag) => {
    const locale = isSupportedLocale(tag) ? tag : DEFAULT_LOCALE;
    // Best effort: the reload shows the stored language, or the old one when the store failed.
    ctx.invoke('update_preference', { key: 'locale', value: locale }).then(
      () => reloadPage(),
      () => reloadPage(),
    );
  });

  const voice = card(container, t('settings.language.voiceLabel'), t('settings.language.voiceDesc'));
  voice.append(el('p', 'settings-voice-language', t('settings.language.voiceOption.auto')));

  const translation = card(container, t('settings.language.translationMode'), t('settings.language.translationDesc'));
  const view = new TranslationPairView(translation, ctx);
  ctx.onPreferencesSynced(PAIR_KEYS, () => view.resync());
}

registerSettingsGroup({ id: 'language', mount: mountLanguageGroup });
