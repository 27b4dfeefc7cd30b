// Key names as the program stores them in bindings ("right_alt", "f13", "numpad_add"), the
// browser key codes the pages see for them, and the names shown on key caps, slogans and cues.

import { t } from './i18n';

const NAMED_CODES: ReadonlyArray<[string, string]> = [
  ['right_alt', 'AltRight'],
  ['left_alt', 'AltLeft'],
  ['right_ctrl', 'ControlRight'],
  ['left_ctrl', 'ControlLeft'],
  ['right_shift', 'ShiftRight'],
  ['left_shift', 'ShiftLeft'],
  ['right_cmd', 'MetaRight'],
  ['left_cmd', 'MetaLeft'],
  ['arrow_left', 'ArrowLeft'],
  ['arrow_right', 'ArrowRight'],
  ['arrow_up', 'ArrowUp'],
  ['arrow_down', 'ArrowDown'],
  ['space', 'Space'],
  ['enter', 'Enter'],
  ['backspace', 'Backspace'],
  ['tab', 'Tab'],
  ['escape', 'Escape'],
  ['delete', 'Delete'],
  ['insert', 'Insert'],
  ['home', 'Home'],
  ['end', 'End'],
  ['page_up', 'PageUp'],
  ['page_down', 'PageDown'],
  ['caps_lock', 'CapsLock'],
  ['numpad_add', 'NumpadAdd'],
  ['numpad_subtract', 'NumpadSubtract'],
  ['numpad_multiply', 'NumpadMultiply'],
  ['numpad_divide', 'NumpadDivide'],
  ['numpad_decimal', 'NumpadDecimal'],
];

function range(count: number, from = 0): number[] {
  return Array.from({ length: count }, (_, i) => i + from);
}

/** Browser KeyboardEvent.code of every key name that has one (fn has none). */
export const KEY_CODES: ReadonlyMap<string, string> = new Map([
  ...NAMED_CODES,
  ...range(10).map((d): [string, string] => [`digit${d}`, `Digit${d}`]),
  ...'abcdefghijklmnopqrstuvwxyz'.split('').map((c): [string, string] => [c, `Key${c.toUpperCase()}`]),
  ...range(24, 1).map((n): [string, string] => [`f${n}`, `F${n}`]),
  ...range(10).map((d): [string, string] => [`numpad${d}`, `Numpad${d}`]),
]);

/** The codes of the modifier keys, which are never swallowed on press. */
export const MODIFIER_CODES: ReadonlySet<string> = new Set([
  'AltLeft',
  'AltRight',
  'ControlLeft',
  'ControlRight',
  'ShiftLeft',
  'ShiftRight',
  'MetaLeft',
  'MetaRight',
]);

export function keyCode(name: string): string | undefined {
  return KEY_CODES.get(name);
}

export function isModifierCode(code: string): boolean {
  return MODIFIER_CODES.has(code);
}

// Names whose cap text comes from the catalogue.
const CATALOGUE_NAMES: Readonly<Record<string, string>> = {
  left_alt: 'settings.keys.key.leftAlt',
  left_ctrl: 'settings.keys.key.leftCtrl',
  left_shift: 'settings.keys.key.leftShift',
  right_alt: 'settings.keys.key.rightAlt',
  right_ctrl: 'settings.keys.key.rightCtrl',
  right_shift: 'settings.keys.key.rightShift',
  right_cmd: 'settings.keys.key.rightCmd',
  fn: 'settings.keys.key.fnGlobe',
  none: 'settings.keys.key.none',
  caps_lock: 'settings.keys.key.capsLock',
};

// Names shown the same in every language.
const FIXED_NAMES: Readonly<Record<string, string>> = {
  arrow_left: '←',
  arrow_right: '→',
  arrow_up: '↑',
  arrow_down: '↓',
  space: 'Space',
  enter: 'Enter',
  backspace: 'Backspace',
  tab: 'Tab',
  escape: 'Esc',
  delete: 'Delete',
  insert: 'Insert',
  home: 'Home',
  end: 'End',
  page_up: 'Page Up',
  page_down: 'Page Down',
};

const NUMPAD_SIGNS: Readonly<Record<string, string>> = {
  numpad_add: '+',
  numpad_subtract: '-',
  numpad_multiply: '*',
  numpad_divide: '/',
  numpad_decimal: '.',
};

/** The name shown for a key in the current interface language; an unknown name shows as itself. */
export function keyDisplayName(name: string): string {
  if (Object.hasOwn(CATALOGUE_NAMES, name)) return t(CATALOGUE_NAMES[name]);
  if (/^[a-z]$/.test(name)) return name.toUpperCase();
  const digit = /^digit([0-9])$/.exec(name);
  if (digit) return digit[1];
  if (Object.hasOwn(FIXED_NAMES, name)) return FIXED_NAMES[name];
  const fkey = /^f([1-9]|1[0-9]|2[0-4])$/.exec(name);
  if (fkey) return `F${fkey[1]}`;
  const numpad = /^numpad([0-9])$/.exec(name);
  if (numpad) return t('settings.keys.key.numpad', { sym: numpad[1] });
  if (Object.hasOwn(NUMPAD_SIGNS, name)) return t('settings.keys.key.numpad', { sym: NUMPAD_SIGNS[name] });
  return name;
}
