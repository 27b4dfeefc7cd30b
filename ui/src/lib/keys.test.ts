import { afterEach, describe, expect, it } from 'vitest';
import { setLocale } from './i18n';
import { KEY_CODES, MODIFIER_CODES, keyDisplayName } from './keys';

// The pages run outside the program here, so setLocale only switches the module's language.
afterEach(async () => {
  await setLocale('zh-CN');
});

describe('key codes', () => {
  it('gives every bindable key name its browser code, and fn none', () => {
    expect(KEY_CODES.size).toBe(99);
    expect(KEY_CODES.has('fn')).toBe(false);
    expect(new Set(KEY_CODES.values()).size).toBe(99);
  });

  it.each([
    ['right_alt', 'AltRight'],
    ['left_cmd', 'MetaLeft'],
    ['page_down', 'PageDown'],
    ['digit0', 'Digit0'],
    ['q', 'KeyQ'],
    ['f24', 'F24'],
    ['caps_lock', 'CapsLock'],
    ['numpad9', 'Numpad9'],
    ['numpad_decimal', 'NumpadDecimal'],
  ])('%s is %s', (name, code) => {
    expect(KEY_CODES.get(name)).toBe(code);
  });

  it('counts the eight side-specific modifiers as modifiers, and nothing else', () => {
    const modifiers = [...KEY_CODES.values()].filter((code) => MODIFIER_CODES.has(code));
    expect(modifiers.sort()).toEqual([...MODIFIER_CODES].sort());
    expect(MODIFIER_CODES.has('CapsLock')).toBe(false);
  });
});

describe('keyDisplayName', () => {
  it.each([
    ['left_alt', '左 Alt', 'Left Alt'],
    ['left_ctrl', '左 Ctrl', 'Left Ctrl'],
    ['left_shift', '左 Shift', 'Left Shift'],
    ['right_alt', '右 Alt', 'Right Alt'],
    ['right_ctrl', '右 Ctrl', 'Right Ctrl'],
    ['right_shift', '右 Shift', 'Right Shift'],
    ['right_cmd', '右 ⌘ Cmd', 'Right ⌘ Cmd'],
    ['fn', 'Fn 🌐', 'Fn 🌐'],
    ['none', '无', 'None'],
    ['q', 'Q', 'Q'],
    ['digit7', '7', '7'],
    ['arrow_left', '←', '←'],
    ['arrow_down', '↓', '↓'],
    ['escape', 'Esc', 'Esc'],
    ['space', 'Space', 'Space'],
    ['page_up', 'Page Up', 'Page Up'],
    ['caps_lock', 'CapsLock', 'CapsLock'],
    ['f1', 'F1', 'F1'],
    ['f24', 'F24', 'F24'],
    ['numpad3', '小键盘 3', 'Numpad 3'],
    ['numpad_add', '小键盘 +', 'Numpad +'],
    ['numpad_divide', '小键盘 /', 'Numpad /'],
    ['numpad_decimal', '小键盘 .', 'Numpad .'],
    ['left_cmd', 'left_cmd', 'left_cmd'],
    ['f25', 'f25', 'f25'],
    ['constructor', 'constructor', 'constructor'],
    ['', '', ''],
  ])('%s shows as %s / %s', async (name, zh, en) => {
    expect(keyDisplayName(name)).toBe(zh);
    await setLocale('en-US');
    expect(keyDisplayName(name)).toBe(en);
  });
});
