import { beforeEach, describe, expect, it } from 'vitest';

import { setLocale } from '../../lib/i18n';
import {
  buildTrayViewModel,
  isTrayActionEnabled,
  microphoneText,
  shortcutText,
  TRAY_ACTIONS,
  translationText,
  type TrayAction,
} from './model';

const DEVICES = [
  { id: 'mic-1', name: 'raw-1', display_name: 'USB Mic' },
  { id: 'mic-2', name: 'Built-in', display_name: null, is_default: true },
];
const IDLE = { current_state: 'idle', version: '0.2.8' };

const keyboard = (role: string, primary: string, secondary: string | null = null) => ({ role, input: { keyboard: { primary, secondary } } });

beforeEach(async () => {
  await setLocale('zh-CN');
});

describe('buildTrayViewModel', () => {
  it.each([
    ['an id with spaces found among the devices', ' mic-1 ', DEVICES, { kind: 'selected', deviceName: 'USB Mic' }, 'mic-1'],
    ['an id no device has', 'mic-9', DEVICES, { kind: 'unavailable' }, 'mic-9'],
    ['empty, with a default device (named by name when it has no display name)', '', DEVICES, { kind: 'default', deviceName: 'Built-in' }, ''],
    ['empty, without a default device', '   ', [DEVICES[0]], { kind: 'default', deviceName: null }, ''],
    ['not a text', 7, DEVICES, { kind: 'default', deviceName: 'Built-in' }, ''],
  ])('microphone: %s', (_, id, devices, microphone, microphoneId) => {
    const view = buildTrayViewModel({ mic_device_id: id }, IDLE, devices);
    expect(view.microphone).toEqual(microphone);
    expect(view.microphoneId).toBe(microphoneId);
  });

  it.each([
    ['idle', IDLE, false],
    ['recording', { current_state: 'recording' }, true],
    ['Idle (not exactly idle)', { current_state: 'Idle' }, true],
    ['no status', null, true],
  ])('busy when %s', (_, status, busy) => {
    expect(buildTrayViewModel({}, status, []).busy).toBe(busy);
  });

  it('takes the version, the scheme, every keyboard binding per role and the effective pair', () => {
    const prefs = {
      windows_keyboard_scheme: 'left',
      translation_source_language: 'en',
      translation_destination: 'style:beijing',
      translation_target: 'ja_to_zh',
      input_bindings: {
        bindings: [
          keyboard('speak', 'right_alt'),
          { role: 'speak', input: { mouse: { button: 'x1' } } },
          keyboard('translate', 'right_ctrl', 'right_shift'),
          keyboard('speak', 'f8'),
          keyboard('undo', 'right_ctrl', 'arrow_left'),
        ],
      },
    };
    const view = buildTrayViewModel(prefs, IDLE, []);
    expect(view.version).toBe('0.2.8');
    expect(view.scheme).toBe('left');
    expect(view.shortcuts).toEqual({
      speak: [
        { primary: 'right_alt', secondary: null },
        { primary: 'f8', secondary: null },
      ],
      ask: [],
      translate: [{ primary: 'right_ctrl', secondary: 'right_shift' }],
    });
    // A style needs Chinese input: the stored pair is invalid, so the earlier setting's pair holds.
    expect(view.translation).toEqual({ source: 'ja', destination: 'language:zh' });
    expect(buildTrayViewModel({ windows_keyboard_scheme: 'Left' }, null, []).scheme).toBe('right');
    expect(buildTrayViewModel(null, { current_state: 'idle', version: 3 }, []).version).toBe('');
  });
});

describe('isTrayActionEnabled', () => {
  const always: TrayAction[] = ['open', 'settings', 'quit'];
  it.each(TRAY_ACTIONS.flatMap((action) => [false, true].map((busy) => [action, busy] as const)))('%s while busy=%s', (action, busy) => {
    expect(isTrayActionEnabled(action, busy)).toBe(!busy || always.includes(action));
  });
});

describe('texts', () => {
  it.each([
    ['one key', [{ primary: 'right_alt', secondary: null }], '右 Alt'],
    ['a key and its second key', [{ primary: 'a', secondary: 'b' }], 'A + B'],
    [
      'two bindings',
      [
        { primary: 'right_ctrl', secondary: 'right_shift' },
        { primary: 'f8', secondary: null },
      ],
      '右 Ctrl + 右 Shift / F8',
    ],
    ['none', [], '未设置'],
  ])('shortcut: %s', (_, chords, text) => {
    expect(shortcutText(chords)).toBe(text);
  });

  it('shortcut names in English', async () => {
    await setLocale('en-US');
    expect(shortcutText([{ primary: 'right_alt', secondary: 'space' }])).toBe('Right Alt + Space');
    expect(shortcutText([])).toBe('Not assigned');
  });

  it.each([
    ['zh-CN', { source: 'zh', destination: 'same' }, '中文 → 保持输入语言'],
    ['zh-CN', { source: 'zh', destination: 'language:en' }, '中文 → English（英语）'],
    ['zh-CN', { source: 'ja', destination: 'language:zh' }, '日本語（日语） → 中文'],
    ['zh-CN', { source: 'zh', destination: 'style:sichuan' }, '中文 → 中文转四川话'],
    ['en-US', { source: 'en', destination: 'same' }, 'English → Keep input language'],
    ['en-US', { source: 'zh', destination: 'language:ar' }, '中文 → العربية'],
    ['en-US', { source: 'zh', destination: 'style:cantonese_light' }, '中文 → Chinese with a Cantonese flavor'],
  ])('translation row in %s: %j', async (locale, pair, text) => {
    await setLocale(locale);
    expect(translationText(pair, locale)).toBe(text);
  });

  it.each([
    [{ kind: 'selected', deviceName: 'USB Mic' } as const, 'USB Mic'],
    [{ kind: 'unavailable' } as const, '已选设备暂不可用'],
    [{ kind: 'default', deviceName: 'Built-in' } as const, '系统默认设备 · Built-in'],
    [{ kind: 'default', deviceName: null } as const, '系统默认设备'],
  ])('microphone row %j', (microphone, text) => {
    expect(microphoneText(microphone)).toBe(text);
  });
});
