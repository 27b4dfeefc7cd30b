import { describe, expect, it } from 'vitest';
import {
  LANGUAGES,
  chineseAnnotation,
  effectiveTranslationPair,
  filterTrayPreferenceChange,
  isValidTranslationPair,
  pairWithSource,
  swapTranslationPair,
  translationSwapBlocker,
} from './languages';

describe('language table', () => {
  it('lists 39 languages once each, all but the two Mongolian scripts usable as input', () => {
    expect(LANGUAGES).toHaveLength(39);
    expect(new Set(LANGUAGES.map((l) => l.id)).size).toBe(39);
    expect(LANGUAGES.filter((l) => !l.input).map((l) => l.id)).toEqual(['mn-Cyrl', 'mn-Mong']);
    expect(LANGUAGES.filter((l) => l.dir === 'rtl').map((l) => l.id)).toEqual(['ar', 'ur', 'fa', 'ug']);
  });

  it.each([
    ['en', 'zh-CN', '英语'],
    ['en', 'en-US', null],
    ['zh', 'zh-CN', null],
    ['nowhere', 'zh-CN', null],
  ])('annotates %s in %s as %s', (id, locale, annotation) => {
    expect(chineseAnnotation(id, locale)).toBe(annotation);
  });
});

describe('isValidTranslationPair', () => {
  it.each([
    ['zh', 'same', true],
    ['zh', 'language:en', true],
    ['en', 'language:mn-Mong', true],
    ['zh', 'style:wuhan', true],
    ['zh', 'style:cantonese_light', true],
    ['en', 'style:wuhan', false],
    ['mn-Cyrl', 'language:en', false],
    ['xx', 'same', false],
    ['', 'language:en', false],
    ['zh', 'language:xx', false],
    ['zh', 'language:', false],
    ['zh', 'style:cantonese', false],
    ['zh', 'en', false],
    ['zh', '', false],
  ])('(%s, %s) is %s', (source, destination, valid) => {
    expect(isValidTranslationPair(source, destination)).toBe(valid);
  });
});

describe('effectiveTranslationPair', () => {
  it.each([
    ['a valid stored pair', { translation_source_language: 'ja', translation_destination: 'same' }, ['ja', 'same']],
    [
      'an input-less source falls back to the earlier setting',
      { translation_source_language: 'mn-Cyrl', translation_destination: 'language:en', translation_target: 'ja_to_zh' },
      ['ja', 'language:zh'],
    ],
    [
      'an input-less source with no earlier setting',
      { translation_source_language: 'mn-Cyrl', translation_destination: 'language:en' },
      ['zh', 'language:en'],
    ],
    ['a style of the earlier setting', { translation_target: 'zh_to_cantonese_light' }, ['zh', 'style:cantonese_light']],
    ['an unknown earlier setting', { translation_target: 'toString' }, ['zh', 'language:en']],
    ['fields that are not text', { translation_source_language: 3, translation_destination: null }, ['zh', 'language:en']],
    ['no preferences', null, ['zh', 'language:en']],
  ])('%s', (_case, prefs, [source, destination]) => {
    expect(effectiveTranslationPair(prefs)).toEqual({ source, destination });
  });
});

describe('swap', () => {
  it.each([
    ['zh', 'language:ja', null, ['ja', 'language:zh']],
    ['en', 'language:es', null, ['es', 'language:en']],
    ['zh', 'same', 'fixed_destination', null],
    ['zh', 'style:beijing', 'fixed_destination', null],
    ['zh', 'language:mn-Mong', 'target_not_voice_input', null],
    ['mn-Cyrl', 'language:en', 'target_not_voice_input', null],
  ])('(%s, %s): blocker %s', (source, destination, blocker, swapped) => {
    expect(translationSwapBlocker(source, destination)).toBe(blocker);
    expect(swapTranslationPair(source, destination)).toEqual(
      swapped ? { source: swapped[0], destination: swapped[1] } : null,
    );
  });

  it.each([
    ['en', 'style:wuhan', 'language:zh'],
    ['zh', 'language:zh', 'language:zh'],
    ['ja', 'language:ko', 'language:ko'],
    ['zh', 'language:xx', 'language:en'],
  ])('choosing input %s with output %s keeps or replaces it: %s', (source, destination, result) => {
    expect(pairWithSource(source, destination)).toEqual({ source, destination: result });
  });
});

describe('filterTrayPreferenceChange', () => {
  it.each<[string, unknown, string[] | null]>([
    ['quick-setting keys', { keys: ['mic_device_id', 'translation_destination'] }, ['mic_device_id', 'translation_destination']],
    ['duplicates', { keys: ['mic_device_id', 'mic_device_id'] }, ['mic_device_id']],
    ['a key the tray does not show', { keys: ['locale'] }, null],
    ['one such key among others', { keys: ['input_bindings', 'locale'] }, null],
    ['a further member beside keys', { keys: ['mic_device_id'], source: 'main' }, null],
    ['no keys', { keys: [] }, null],
    ['keys that are not text', { keys: [1] }, null],
    ['keys that are no list', { keys: 'mic_device_id' }, null],
    ['an array payload', [{ keys: ['mic_device_id'] }], null],
    ['no payload', null, null],
    ['a text payload', 'keys', null],
  ])('%s', (_case, payload, keys) => {
    expect(filterTrayPreferenceChange(payload)).toEqual(keys ? { keys } : null);
  });
});
