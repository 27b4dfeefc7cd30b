import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setLocale } from '../../../../lib/i18n';
import { FakeContext, settle } from '../fake-context';
import { settingsGroup } from '../group-host';
import savedFixture from './fixtures/saved-input-bindings.json?raw';
import { KEY_LEGEND_REFRESH } from './keys-group';
import { classifyCodes, roleBindings } from './model';

const kb = (primary: string, secondary: string | null = null) => ({ keyboard: { primary, secondary } });

// A stored list with every kind of binding: mouse, hardware and send bindings among the keyboard
// ones, and two undo keys.
const STORED = {
  bindings: [
    { input: { mouse: 'x_button1' }, role: 'speak' },
    { input: kb('right_alt'), role: 'speak' },
    { input: kb('right_ctrl', 'enter'), role: 'send' },
    { input: kb('right_ctrl'), role: 'ask' },
    { input: { hardware: 7 }, role: 'ask' },
    { input: kb('right_ctrl', 'right_shift'), role: 'translate' },
    { input: kb('right_ctrl', 'arrow_left'), role: 'undo' },
    { input: kb('left_ctrl', 'arrow_left'), role: 'undo' },
    { input: { mouse: 'middle' }, role: 'send' },
  ],
};

function prefs(extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    windows_keyboard_scheme: 'right',
    voice_trigger_mode: 'hold',
    input_bindings: structuredClone(STORED),
    ...extra,
  };
}

function mount(fake: FakeContext): HTMLElement {
  const container = document.createElement('div');
  document.body.append(container);
  settingsGroup('keys')!.mount(container, fake.context());
  return container;
}

const roleCard = (root: HTMLElement, role: string) => root.querySelector<HTMLElement>(`[data-role="${role}"]`)!;
const recordButton = (root: HTMLElement, role: string) =>
  roleCard(root, role).querySelector<HTMLButtonElement>('.settings-keys-record')!;
const addButton = (root: HTMLElement, role: string) =>
  roleCard(root, role).querySelector<HTMLButtonElement>('.settings-keys-add')!;
const caps = (root: HTMLElement, role: string) =>
  [...roleCard(root, role).querySelectorAll('.settings-keys-item .settings-keys-cap')].map((c) => c.textContent);
const commands = (fake: FakeContext) => fake.calls.map(([cmd]) => cmd);
const savedTexts = (fake: FakeContext) =>
  fake.calls.filter(([cmd, args]) => cmd === 'update_preference' && args?.key === 'input_bindings').map(([, a]) => a!.value);

function key(type: 'keydown' | 'keyup', code: string, init: KeyboardEventInit = {}): KeyboardEvent {
  const event = new KeyboardEvent(type, { code, bubbles: true, cancelable: true, ...init });
  document.body.dispatchEvent(event);
  return event;
}
// Presses the codes in order and releases them in reverse, with the modifier flags a browser sets.
function chord(...codes: string[]): void {
  const flags = (held: string[]): KeyboardEventInit => ({
    ctrlKey: held.some((c) => c.startsWith('Control')),
    altKey: held.some((c) => c.startsWith('Alt')),
    shiftKey: held.some((c) => c.startsWith('Shift')),
    metaKey: held.some((c) => c.startsWith('Meta')),
  });
  const held: string[] = [];
  for (const code of codes) {
    held.push(code);
    key('keydown', code, flags(held));
  }
  for (const code of [...codes].reverse()) {
    held.splice(held.indexOf(code), 1);
    key('keyup', code, flags(held));
  }
}

async function startRecording(root: HTMLElement, role: string, target: 'primary' | 'extra' = 'primary') {
  (target === 'primary' ? recordButton(root, role) : addButton(root, role)).click();
  await settle();
}

beforeEach(async () => {
  document.body.innerHTML = '';
  await setLocale('zh-CN');
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  settingsGroup('keys')!.closed?.();
  vi.restoreAllMocks();
});

describe('what a recording may become', () => {
  const cases: Array<[string[], string]> = [
    [['AltRight'], 'right_alt'],
    [['F13'], 'f13'],
    [['CapsLock'], 'caps_lock'],
    [['NumpadDecimal'], 'numpad_decimal'],
    [['KeyA'], 'KEYBINDING_NOT_ALLOWED'],
    [['MetaRight'], 'KEYBINDING_NOT_ALLOWED'],
    [['Backquote'], 'KEYBINDING_NOT_ALLOWED'],
    [['ControlLeft', 'Backquote'], 'KEYBINDING_NOT_ALLOWED'],
    [['ControlLeft', 'F13'], 'left_ctrl+f13'],
    [['ShiftRight', 'KeyK'], 'right_shift+k'],
    [['KeyA', 'Escape'], 'KEYBINDING_COMBO_SHAPE'],
    [['AltLeft', 'MetaLeft'], 'KEYBINDING_COMBO_SHAPE'],
    [['MetaRight', 'KeyK'], 'KEYBINDING_COMBO_SHAPE'],
    [['ControlRight', 'KeyC'], 'KEYBINDING_SYSTEM_SHORTCUT'],
    [['ControlLeft', 'AltRight'], 'KEYBINDING_SYSTEM_SHORTCUT'],
    [['AltLeft', 'Tab'], 'KEYBINDING_SYSTEM_SHORTCUT'],
    [['AltRight', 'F4'], 'KEYBINDING_SYSTEM_SHORTCUT'],
    [['ShiftLeft', 'KeyC'], 'left_shift+c'],
    [['KeyA', 'KeyB', 'KeyC'], 'KEYBINDING_COMBO_TOO_MANY'],
  ];
  it.each(cases)('%j → %s', (codes, want) => {
    const got = classifyCodes(codes);
    expect('chord' in got ? [got.chord.primary, got.chord.secondary].filter(Boolean).join('+') : got.refusal).toBe(want);
  });

  it('reads the defaults of the side in force when the record has no list, and no ask key from a list without one', () => {
    expect(roleBindings({ windows_keyboard_scheme: 'left' })).toEqual({
      speak: [{ primary: 'left_alt', secondary: null }],
      ask: [{ primary: 'left_ctrl', secondary: null }],
      translate: [{ primary: 'left_ctrl', secondary: 'left_shift' }],
    });
    const onlyMouse = roleBindings({ input_bindings: { bindings: [{ input: { mouse: 'middle' }, role: 'ask' }] } });
    expect(onlyMouse.ask).toEqual([]);
    expect(onlyMouse.speak).toEqual([{ primary: 'right_alt', secondary: null }]);
  });
});

describe('a recording', () => {
  it('suspends first, swallows the keys ahead of the page and ends on Escape as the first key', async () => {
    const fake = new FakeContext(prefs());
    const root = mount(fake);
    const pageHandler = vi.fn();
    document.addEventListener('keydown', pageHandler, true);
    await startRecording(root, 'speak');
    expect(commands(fake)).toEqual(['suspend_hotkeys']);
    expect(recordButton(root, 'speak').classList.contains('recording')).toBe(true);
    expect(recordButton(root, 'ask').disabled).toBe(true);
    expect(roleCard(root, 'speak').textContent).toContain('按下按键或组合键…（松开完成，Esc 取消）');

    const esc = key('keydown', 'Escape');
    expect(esc.defaultPrevented).toBe(true);
    expect(pageHandler).not.toHaveBeenCalled();
    await settle();
    expect(commands(fake)).toEqual(['suspend_hotkeys', 'resume_hotkeys']);
    expect(recordButton(root, 'speak').classList.contains('recording')).toBe(false);
    // Keys after the end reach the page again.
    key('keydown', 'KeyA');
    expect(pageHandler).toHaveBeenCalledTimes(1);
    document.removeEventListener('keydown', pageHandler, true);
  });

  it('does not start when the suspension fails', async () => {
    const fake = new FakeContext(prefs());
    fake.fail('suspend_hotkeys', '[hotkey] unregister_all 失败: busy');
    const root = mount(fake);
    await startRecording(root, 'speak');
    expect(console.warn).toHaveBeenCalledWith('[settings] suspendHotkeys failed');
    expect(key('keydown', 'F13').defaultPrevented).toBe(false);
    expect(recordButton(root, 'ask').disabled).toBe(false);
    expect(fake.toasts).toEqual([]);
  });

  it('refuses with a toast and stays armed, then takes the next good key', async () => {
    const fake = new FakeContext(prefs());
    const root = mount(fake);
    await startRecording(root, 'speak');
    chord('KeyA', 'Escape');
    chord('ControlRight', 'KeyC');
    chord('KeyA', 'KeyB', 'KeyC');
    chord('KeyA');
    chord('Backquote');
    expect(fake.toasts).toEqual([
      ['KEYBINDING_COMBO_SHAPE', '组合键最多包含两个键，且第一个键必须是受支持的修饰键'],
      ['KEYBINDING_SYSTEM_SHORTCUT', '该组合是关键系统或编辑快捷键，不能保存'],
      ['KEYBINDING_COMBO_TOO_MANY', '组合键最多两个键'],
      ['KEYBINDING_NOT_ALLOWED', '该键不能用作触发键'],
      ['KEYBINDING_NOT_ALLOWED', '该键不能用作触发键'],
    ]);
    expect(commands(fake)).toEqual(['suspend_hotkeys']);

    // An auto-repeat adds nothing; F13 is accepted, resumed and saved.
    key('keydown', 'F13');
    key('keydown', 'KeyQ', { repeat: true });
    key('keyup', 'F13');
    await settle();
    expect(commands(fake)).toEqual(['suspend_hotkeys', 'resume_hotkeys', 'update_preference']);
    expect(roleCard(root, 'speak').querySelector('.settings-keys-cap')!.textContent).toBe('F13');
    expect(fake.notices).toEqual([[KEY_LEGEND_REFRESH, undefined]]);
  });

  it('ends when a modifier was let go unseen, and when the right Command key hides the other releases', async () => {
    const fake = new FakeContext(prefs());
    const root = mount(fake);
    await startRecording(root, 'speak');
    // The left Ctrl's release never arrives; the F13 release says Ctrl is up.
    key('keydown', 'ControlLeft', { ctrlKey: true });
    key('keydown', 'F13', { ctrlKey: true });
    key('keyup', 'F13', { ctrlKey: false });
    await settle();
    expect(roleCard(root, 'speak').querySelector('.settings-keys-cap')!.textContent).toBe('左 Ctrl + F13');

    await startRecording(root, 'ask');
    key('keydown', 'MetaRight', { metaKey: true });
    key('keydown', 'KeyK', { metaKey: true });
    key('keyup', 'MetaRight');
    expect(fake.toasts.at(-1)![0]).toBe('KEYBINDING_COMBO_SHAPE');
  });

  it.each([
    ['the page hides', () => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      document.dispatchEvent(new Event('visibilitychange'));
      Reflect.deleteProperty(document, 'hidden');
    }],
    ['the dialog closes', () => settingsGroup('keys')!.closed!()],
  ])('ends with a resume when %s', async (_what, end) => {
    const fake = new FakeContext(prefs());
    const root = mount(fake);
    await startRecording(root, 'translate');
    end();
    await settle();
    expect(commands(fake)).toEqual(['suspend_hotkeys', 'resume_hotkeys']);
    expect(key('keydown', 'F13').defaultPrevented).toBe(false);
    expect(recordButton(root, 'speak').disabled).toBe(false);
  });
});

describe('saving', () => {
  it('writes the stored non-keyboard and send bindings first, then the voice keys, then the first undo key', async () => {
    const fake = new FakeContext(prefs());
    const root = mount(fake);
    await startRecording(root, 'speak');
    chord('F13');
    await settle();
    expect(savedTexts(fake)).toEqual([savedFixture]);
    expect(fake.prefs.input_bindings).toEqual(JSON.parse(savedFixture));
    expect(fake.prefs.windows_input_bindings_right).toEqual(JSON.parse(savedFixture));
    expect(fake.prefs.windows_input_bindings_left).toBeUndefined();
  });

  it('refuses conflicts without saving and says which key', async () => {
    const fake = new FakeContext(prefs());
    const root = mount(fake);
    await startRecording(root, 'speak', 'extra');
    chord('ControlRight');
    await settle();
    expect(fake.toasts).toEqual([['KEYBINDING_SAVE_ERROR', '保存失败：说话键与问问助手键的主键不能相同（右 Ctrl）']]);

    await startRecording(root, 'ask');
    chord('F13');
    await settle();
    await startRecording(root, 'speak', 'extra');
    chord('ControlLeft', 'F13');
    await settle();
    expect(fake.toasts.at(-1)).toEqual(['KEYBINDING_COMBO_BUSY', '该键已在组合键 左 Ctrl + F13 中使用，请换一个']);
    expect(savedTexts(fake)).toHaveLength(1);
    expect(caps(root, 'speak')).toEqual([]);
  });

  it('answers a refused save with its toast and draws the unchanged copy', async () => {
    const fake = new FakeContext(prefs());
    fake.fail('update_preference', 'invalid input_bindings: DuplicateKey');
    const root = mount(fake);
    await startRecording(root, 'speak');
    chord('F14');
    await settle();
    expect(fake.toasts).toEqual([['KEYBINDING_SAVE_ERROR', '该快捷键与现有设置冲突，未保存']]);
    expect(roleCard(root, 'speak').querySelector('.settings-keys-cap')!.textContent).toBe('右 Alt');
    expect(fake.notices).toEqual([]);
  });

  it('keeps the extra when the primary is deleted, and offers restore only away from the default', async () => {
    const fake = new FakeContext(prefs());
    const root = mount(fake);
    expect(roleCard(root, 'speak').querySelector('.settings-keys-restore')).toBeNull();
    expect(roleCard(root, 'translate').querySelector('.settings-keys-restore')).toBeNull();
    await startRecording(root, 'speak', 'extra');
    chord('F13');
    await settle();
    expect(caps(root, 'speak')).toEqual(['右 Alt', 'F13']);
    expect(roleCard(root, 'speak').querySelector('.settings-keys-restore')).not.toBeNull();

    roleCard(root, 'speak').querySelector<HTMLButtonElement>('[data-index="0"] .settings-keys-delete')!.click();
    await settle();
    expect(roleCard(root, 'speak').querySelector('.settings-keys-cap')!.textContent).toBe('F13');
    expect(caps(root, 'speak')).toEqual([]);

    roleCard(root, 'speak').querySelector<HTMLButtonElement>('.settings-keys-restore')!.click();
    await settle();
    expect(roleCard(root, 'speak').querySelector('.settings-keys-cap')!.textContent).toBe('右 Alt');
    expect(roleCard(root, 'speak').querySelector('.settings-keys-restore')).toBeNull();
  });

  it('shows ask switched off with its warning and the set-a-key button', () => {
    const p = prefs();
    (p.input_bindings as typeof STORED).bindings = STORED.bindings.filter((b) => b.role !== 'ask');
    const root = mount(new FakeContext(p));
    const ask = roleCard(root, 'ask');
    expect(ask.querySelector('.settings-keys-cap')!.textContent).toBe('—');
    expect(recordButton(root, 'ask').textContent).toBe('设置键位');
    expect(ask.textContent).toContain('⚠️ 问问助手 将关闭（翻译键不受影响）');
    expect(roleCard(root, 'speak').textContent).toContain('按住 右 Alt 说话，松开自动整理并输出');
  });
});

describe('the scheme and the mode', () => {
  it('sends nothing for the scheme in force and disables both options while switching', async () => {
    const fake = new FakeContext(prefs());
    const root = mount(fake);
    const option = (s: string) => root.querySelector<HTMLButtonElement>(`[data-choice="windows_keyboard_scheme"] [data-value="${s}"]`)!;
    option('right').click();
    await settle();
    expect(fake.calls).toEqual([]);

    fake.holding = true;
    fake.answers.set('switch_windows_keyboard_scheme', () => ({ ...prefs({ windows_keyboard_scheme: 'left' }), input_bindings: null }));
    option('left').click();
    await settle();
    expect([option('left').disabled, option('right').disabled]).toEqual([true, true]);
    option('left').click();
    fake.release();
    await settle();
    expect(commands(fake)).toEqual(['switch_windows_keyboard_scheme']);
    expect(option('left').classList.contains('active')).toBe(true);
    expect(option('left').disabled).toBe(false);
    expect(roleCard(root, 'speak').querySelector('.settings-keys-cap')!.textContent).toBe('左 Alt');
  });

  it.each([
    ['preference cannot change while a Task Is Active', 'KEYBINDING_SCHEME_BUSY', '正在录音，结束这次口述后再切换按键方案', 'info'],
    ['database is locked', 'KEYBINDING_SCHEME_ERROR', '方案切换失败，已保留当前按键', undefined],
  ])('a failed switch (%s) keeps the keys and ends a recording first', async (error, code, text, level) => {
    const fake = new FakeContext(prefs());
    fake.fail('switch_windows_keyboard_scheme', error);
    const root = mount(fake);
    await startRecording(root, 'speak');
    root.querySelector<HTMLButtonElement>('[data-choice="windows_keyboard_scheme"] [data-value="left"]')!.click();
    await settle();
    expect(commands(fake)).toEqual(['suspend_hotkeys', 'resume_hotkeys', 'switch_windows_keyboard_scheme']);
    expect(fake.toasts).toEqual([[code, text]]);
    expect(fake.levels).toEqual([level]);
    expect(roleCard(root, 'speak').querySelector('.settings-keys-cap')!.textContent).toBe('右 Alt');
  });

  it('makes a mode row active only after its save and switches the card lines', async () => {
    const fake = new FakeContext(prefs());
    const root = mount(fake);
    const row = (v: string) => root.querySelector<HTMLButtonElement>(`[data-choice="voice_trigger_mode"] [data-value="${v}"]`)!;
    fake.fail('update_preference', 'disk full');
    row('toggle').click();
    await settle();
    expect(fake.toasts).toEqual([['PREF_ERR', '偏好保存失败: disk full']]);
    expect(row('hold').classList.contains('active')).toBe(true);
    fake.failures.clear();
    row('toggle').click();
    await settle();
    expect(row('toggle').classList.contains('active')).toBe(true);
    expect(roleCard(root, 'ask').textContent).toContain('按一下 右 Ctrl 开始，再按一下自动发送给问问助手');
    expect(fake.notices).toEqual([[KEY_LEGEND_REFRESH, undefined]]);
  });

  it('redraws when a synchronisation brings the scheme or the bindings', () => {
    const fake = new FakeContext(prefs());
    const root = mount(fake);
    expect([...fake.synced.keys()]).toEqual(['windows_keyboard_scheme', 'input_bindings']);
    fake.prefs.input_bindings = { bindings: [{ input: kb('f20'), role: 'speak' }] };
    fake.synced.get('input_bindings')!();
    expect(roleCard(root, 'speak').querySelector('.settings-keys-cap')!.textContent).toBe('F20');
  });
});
