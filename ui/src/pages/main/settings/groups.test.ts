import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setLocale } from '../../../lib/i18n';
import { FakeContext, settle } from './fake-context';
import { settingsGroup, type SettingsGroupId } from './group-host';
import { SAVING_SWITCHED, SETTINGS_GROUP_HEADS, TEXTS_CLEARED } from './groups';
import { setReloadForTesting } from './language-group';

function mount(id: SettingsGroupId, fake: FakeContext): HTMLElement {
  const container = document.createElement('div');
  document.body.append(container);
  settingsGroup(id)!.mount(container, fake.context());
  return container;
}

function click(input: HTMLInputElement): void {
  input.checked = !input.checked;
  input.dispatchEvent(new Event('change'));
}

function choose(select: HTMLSelectElement, value: string): void {
  select.value = value;
  select.dispatchEvent(new Event('change'));
}

function choice(root: HTMLElement, name: string, value: string): HTMLButtonElement {
  return root.querySelector<HTMLButtonElement>(`[data-choice="${name}"] [data-value="${value}"]`)!;
}

function activeChoice(root: HTMLElement, name: string): string | undefined {
  return root.querySelector<HTMLElement>(`[data-choice="${name}"] .active`)?.dataset.value;
}

beforeEach(async () => {
  document.body.innerHTML = '';
  localStorage.clear();
  await setLocale('zh-CN');
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('the groups', () => {
  it('are listed in navigation order with their titles, the keys and audio slots included', () => {
    expect(SETTINGS_GROUP_HEADS.map((g) => g.id)).toEqual([
      'keys', 'mouse', 'hardware', 'language', 'audio', 'behavior', 'privacy', 'models',
    ]);
    for (const id of ['mouse', 'hardware', 'language', 'behavior', 'privacy', 'models'] as const) {
      expect(settingsGroup(id), id).toBeDefined();
    }
    const models = mount('models', new FakeContext());
    expect([...models.querySelectorAll('select')].every((s) => s.disabled && s.options.length === 1)).toBe(true);
  });
});

describe('preference switches', () => {
  const cases = [
    { group: 'mouse', id: 'settings-mouse-enabled', key: 'mouse_buttons_enabled', mirror: 'voxella_mouse_enabled' },
    { group: 'hardware', id: 'settings-external-hardware', key: 'external_hardware_enabled', mirror: 'voxella_external_hardware_enabled' },
    { group: 'behavior', id: 'settings-mute-during-recording', key: 'mute_during_recording_enabled', mirror: 'voxella_mute_during_recording_enabled' },
    { group: 'behavior', id: 'settings-send-on-completion', key: 'send_on_completion', mirror: 'voxella_send_on_completion' },
    { group: 'privacy', id: 'settings-save-history-text', key: 'save_history_text_enabled', mirror: 'voxella_save_history_text_enabled' },
  ] as const;

  it.each(cases)('$key saves at once, and its copy and mirror follow', async ({ group, id, key, mirror }) => {
    const fake = new FakeContext({ [key]: false });
    const root = mount(group, fake);
    const input = root.querySelector<HTMLInputElement>(`#${id}`)!;
    expect(input.checked).toBe(false);
    click(input);
    expect(localStorage.getItem(mirror)).toBe('1');
    await settle();
    expect(fake.calls).toContainEqual(['update_preference', { key, value: 'true' }]);
    expect(fake.prefs[key]).toBe(true);
    expect(input.checked).toBe(true);
  });

  it.each(cases)('$key rolls back silently when the save fails', async ({ group, id, key, mirror }) => {
    const fake = new FakeContext({});
    localStorage.setItem(mirror, '1');
    fake.fail(`update_preference:${key}`);
    const root = mount(group, fake);
    const input = root.querySelector<HTMLInputElement>(`#${id}`)!;
    expect(input.checked).toBe(true); // no field in the record: the mirror decides
    click(input);
    await settle();
    expect(input.checked).toBe(true);
    expect(localStorage.getItem(mirror)).toBe('1');
    expect([undefined, true]).toContain(fake.prefs[key]); // never the refused value
    expect(fake.toasts).toEqual([]);
    expect(console.warn).toHaveBeenCalledWith(`[settings] update_preference(${key}) failed`);
  });
});

describe('choice rows', () => {
  it('become active only after their save; a failure keeps the old row and shows PREF_ERR', async () => {
    const fake = new FakeContext({ mouse_middle_role: 'something-else' });
    const root = mount('mouse', fake);
    expect(activeChoice(root, 'mouse_middle_role')).toBe('gesture');
    fake.holding = true;
    choice(root, 'mouse_middle_role', 'dictation').click();
    await settle();
    expect(activeChoice(root, 'mouse_middle_role')).toBe('gesture');
    fake.release();
    await settle();
    expect(activeChoice(root, 'mouse_middle_role')).toBe('dictation');
    expect(fake.prefs.mouse_middle_role).toBe('dictation');

    fake.fail('update_preference', 'invalid mouse_middle_role: <b>x</b>');
    choice(root, 'mouse_middle_role', 'gesture').click();
    await settle();
    expect(activeChoice(root, 'mouse_middle_role')).toBe('dictation');
    expect(fake.toasts).toEqual([['PREF_ERR', '偏好保存失败: invalid mouse_middle_role: <b>x</b>']]);
  });

  it('switching on auto-send also stores the shown send key, so a stored disabled becomes enter', async () => {
    const fake = new FakeContext({ send_on_completion: false, send_action_mode: 'disabled' });
    const root = mount('behavior', fake);
    expect(activeChoice(root, 'send_action_mode')).toBe('enter');
    click(root.querySelector<HTMLInputElement>('#settings-send-on-completion')!);
    await settle();
    await settle();
    expect(fake.calls).toEqual([
      ['update_preference', { key: 'send_on_completion', value: 'true' }],
      ['update_preference', { key: 'send_action_mode', value: 'enter' }],
    ]);
    expect(fake.prefs.send_action_mode).toBe('enter');
    // Switching off sends nothing more.
    click(root.querySelector<HTMLInputElement>('#settings-send-on-completion')!);
    await settle();
    expect(fake.calls).toHaveLength(3);
  });
});

describe('behaviour group', () => {
  it('rolls launch at login back with AUTOSTART_TOGGLE_ERR, and sounds only tell the capsule', async () => {
    const fake = new FakeContext();
    fake.fail('set_autostart_enabled', 'autostart 删除失败: access denied');
    const root = mount('behavior', fake);
    const autostart = root.querySelector<HTMLInputElement>('#settings-autostart')!;
    expect(autostart.checked).toBe(true); // default on
    click(autostart);
    await settle();
    expect(fake.calls).toEqual([['set_autostart_enabled', { enabled: false }]]);
    expect(autostart.checked).toBe(true);
    expect(fake.toasts).toEqual([['AUTOSTART_TOGGLE_ERR', '登录时启动 设置失败，已回滚']]);

    const sounds = root.querySelector<HTMLInputElement>('#settings-interaction-sounds')!;
    click(sounds);
    await settle();
    expect(fake.emitted).toEqual([['capsule:interaction_sounds_changed', { enabled: false }]]);
    expect(localStorage.getItem('voxella_interaction_sounds_enabled')).toBe('0');
    expect(fake.calls).toHaveLength(1);
  });
});

describe('language group', () => {
  const pair = (root: HTMLElement) => ({
    source: root.querySelector<HTMLSelectElement>('#settings-translation-source')!,
    destination: root.querySelector<HTMLSelectElement>('#settings-translation-destination')!,
    swap: root.querySelector<HTMLButtonElement>('.settings-translation-swap')!,
    hint: root.querySelector<HTMLElement>('.settings-translation-hint')!,
  });
  const saving = (fake: FakeContext) =>
    fake.answers.set('set_translation_preferences', (args) => ({
      ...fake.prefs,
      translation_source_language: args!.source,
      translation_destination: args!.destination,
    }));

  it('lists 37 sources and 39 languages with Chinese names under zh, right to left only when not annotated', async () => {
    const root = mount('language', new FakeContext());
    const { source, destination } = pair(root);
    expect(source.options).toHaveLength(37);
    expect(destination.querySelectorAll('optgroup')[0].querySelectorAll('option')).toHaveLength(39);
    expect(source.querySelector<HTMLOptionElement>('option[value="en"]')!.textContent).toBe('English · 英语');
    expect(source.querySelector<HTMLOptionElement>('option[value="zh"]')!.textContent).toBe('中文');
    expect(source.querySelector<HTMLOptionElement>('option[value="ar"]')!.dir).toBe('ltr');

    document.body.innerHTML = '';
    await setLocale('en-US');
    const english = pair(mount('language', new FakeContext()));
    const arabic = english.source.querySelector<HTMLOptionElement>('option[value="ar"]')!;
    expect(arabic.textContent).toBe('العربية');
    expect(arabic.dir).toBe('rtl');
    expect(english.destination.querySelector('option[value="language:mn-Cyrl"]')).not.toBeNull();
    expect(english.source.querySelector('option[value="mn-Cyrl"]')).toBeNull();
  });

  it('shows the stored pair, else the mirrors, else the older target, else zh to English', () => {
    const shown = (prefs: Record<string, unknown>) => {
      document.body.innerHTML = '';
      const p = pair(mount('language', new FakeContext(prefs)));
      return `${p.source.value} ${p.destination.value}`;
    };
    expect(shown({ translation_source_language: 'ja', translation_destination: 'same' })).toBe('ja same');
    localStorage.setItem('voxella_translation_source_language', 'ko');
    localStorage.setItem('voxella_translation_destination', 'language:fr');
    expect(shown({})).toBe('ko language:fr');
    expect(shown({ translation_source_language: 'en', translation_destination: 'style:wuhan', translation_target: 'ja_to_zh' })).toBe(
      'ja language:zh',
    );
    localStorage.clear();
    localStorage.setItem('voxella_translation_target', 'zh_to_cantonese_light');
    expect(shown({})).toBe('zh style:cantonese_light');
    localStorage.setItem('voxella_translation_target', 'nonsense');
    expect(shown({})).toBe('zh language:en');
  });

  it('offers styles only for Chinese input; a source change that breaks the pair asks for Chinese output', async () => {
    const fake = new FakeContext({ translation_source_language: 'zh', translation_destination: 'style:sichuan' });
    saving(fake);
    const root = mount('language', fake);
    const p = pair(root);
    expect(p.destination.querySelector<HTMLOptionElement>('option[value="style:sichuan"]')!.disabled).toBe(false);
    choose(p.source, 'en');
    await settle();
    expect(fake.calls).toEqual([['set_translation_preferences', { source: 'en', destination: 'language:zh' }]]);
    expect(p.destination.value).toBe('language:zh');
    expect(p.destination.querySelector<HTMLOptionElement>('option[value="style:sichuan"]')!.disabled).toBe(true);
    expect(localStorage.getItem('voxella_translation_source_language')).toBe('en');
    expect(localStorage.getItem('voxella_translation_destination')).toBe('language:zh');
    expect(fake.prefs.translation_destination).toBe('language:zh');
  });

  it('swaps language pairs and says why a pair cannot be swapped', async () => {
    const fake = new FakeContext({ translation_source_language: 'zh', translation_destination: 'language:en' });
    saving(fake);
    const p = pair(mount('language', fake));
    expect(p.swap.disabled).toBe(false);
    expect(p.hint.hidden).toBe(true);
    p.swap.click();
    await settle();
    expect(fake.calls).toEqual([['set_translation_preferences', { source: 'en', destination: 'language:zh' }]]);

    for (const [destination, hint] of [
      ['same', '当前输出模式没有可交换的方向'],
      ['style:beijing', '当前输出模式没有可交换的方向'],
      ['language:mn-Cyrl', '该目标暂不支持作为语音输入'],
    ]) {
      fake.prefs.translation_source_language = 'zh';
      fake.prefs.translation_destination = destination;
      fake.synced.get('translation_destination')!();
      expect(p.swap.disabled, destination).toBe(true);
      expect(p.hint.textContent).toBe(hint);
    }
  });

  it('redraws the previous pair silently when the save fails, and follows a synchronised change', async () => {
    const fake = new FakeContext({ translation_source_language: 'zh', translation_destination: 'language:en' });
    fake.fail('set_translation_preferences');
    const p = pair(mount('language', fake));
    choose(p.destination, 'language:ja');
    await settle();
    expect(p.destination.value).toBe('language:en');
    expect(fake.toasts).toEqual([]);
    expect(console.warn).toHaveBeenCalledWith('[settings] update unified translation preferences failed');

    // The tray popup changed the pair: the frame replaced the copy and calls the redraw.
    fake.prefs.translation_source_language = 'ja';
    fake.prefs.translation_destination = 'language:ko';
    fake.synced.get('translation_source_language')!();
    expect(`${p.source.value} ${p.destination.value}`).toBe('ja language:ko');
    expect(localStorage.getItem('voxella_translation_destination')).toBe('language:ko');
  });

  it('stores a chosen locale and reloads; clears a stored voice language once', async () => {
    const reload = vi.fn();
    setReloadForTesting(reload);
    const fake = new FakeContext({ voice_language: 'en' });
    fake.fail('update_preference:locale');
    const root = mount('language', fake);
    expect(fake.prefs.voice_language).toBe('');
    expect(root.querySelector('.settings-voice-language')!.textContent).toBe('自动（按语音内容判断）');
    choose(root.querySelector<HTMLSelectElement>('#settings-locale')!, 'ja-JP');
    await settle();
    expect(fake.calls).toEqual([
      ['update_preference', { key: 'voice_language', value: '' }],
      ['update_preference', { key: 'locale', value: 'ja-JP' }],
    ]);
    expect(reload).toHaveBeenCalledTimes(1);
    mount('language', fake);
    expect(fake.calls).toHaveLength(2);
  });
});

describe('privacy group', () => {
  const parts = (root: HTMLElement) => ({
    saving: root.querySelector<HTMLInputElement>('#settings-save-history-text')!,
    retention: root.querySelector<HTMLSelectElement>('#settings-history-retention')!,
    hint: root.querySelector<HTMLElement>('.settings-retention-hint')!,
    clear: root.querySelector<HTMLButtonElement>('.settings-clear-history-text')!,
  });

  it('enables the period only while saving, and notices the flip, the save and a rollback', async () => {
    const fake = new FakeContext({ save_history_text_enabled: true, history_text_retention: '3d' });
    const p = parts(mount('privacy', fake));
    expect(p.retention.value).toBe('24h');
    expect(p.retention.disabled).toBe(false);
    expect(p.hint.textContent).toBe('到期后自动清理保存的正文');

    fake.holding = true;
    click(p.saving);
    expect(p.retention.disabled).toBe(true);
    expect(p.hint.textContent).toBe('开启保存后可选周期');
    expect(fake.prefs.save_history_text_enabled).toBe(false);
    fake.release();
    await settle();
    expect(fake.notices).toEqual([
      [SAVING_SWITCHED, { enabled: false, phase: 'flipped' }],
      [SAVING_SWITCHED, { enabled: false, phase: 'saved' }],
    ]);

    fake.notices = [];
    fake.fail('update_preference:save_history_text_enabled');
    click(p.saving);
    await settle();
    expect(p.saving.checked).toBe(false);
    expect(p.retention.disabled).toBe(true);
    expect(fake.prefs.save_history_text_enabled).toBe(false);
    expect(fake.notices).toEqual([
      [SAVING_SWITCHED, { enabled: true, phase: 'flipped' }],
      [SAVING_SWITCHED, { enabled: false, phase: 'rolled-back' }],
    ]);
  });

  it('rolls a failed period back with HIST_TEXT_RETENTION', async () => {
    const fake = new FakeContext({ save_history_text_enabled: true, history_text_retention: '7d' });
    const p = parts(mount('privacy', fake));
    choose(p.retention, '1h');
    expect(localStorage.getItem('voxella_history_text_retention')).toBe('1h');
    await settle();
    expect(fake.prefs.history_text_retention).toBe('1h');

    fake.fail('update_preference');
    choose(p.retention, 'manual');
    await settle();
    expect(p.retention.value).toBe('1h');
    expect(localStorage.getItem('voxella_history_text_retention')).toBe('1h');
    expect(fake.prefs.history_text_retention).toBe('1h');
    expect(fake.toasts).toEqual([['HIST_TEXT_RETENTION', '清理周期保存失败，已回滚']]);
  });

  it('clears the saved texts: a busy label, the counted toast or "nothing", and the error', async () => {
    const fake = new FakeContext({});
    const p = parts(mount('privacy', fake));
    fake.answers.set('clear_history_text', () => 3);
    fake.holding = true;
    p.clear.click();
    expect(p.clear.disabled).toBe(true);
    expect(p.clear.textContent).toBe('清理中…');
    fake.release();
    await settle();
    expect(p.clear.disabled).toBe(false);
    expect(p.clear.textContent).toBe('立即清理已保存正文');
    expect(fake.notices).toEqual([[TEXTS_CLEARED, { count: 3 }]]);

    fake.answers.set('clear_history_text', () => 0);
    p.clear.click();
    await settle();
    fake.fail('clear_history_text', '历史服务不可用（降级模式）');
    p.clear.click();
    await settle();
    expect(p.clear.textContent).toBe('立即清理已保存正文');
    expect(fake.toasts).toEqual([
      ['HIST_TEXT_CLEAR', '已清理 3 条历史正文'],
      ['HIST_TEXT_CLEAR', '没有可清理的历史正文'],
      ['HIST_TEXT_CLEAR_ERR', '清理失败: 历史服务不可用（降级模式）'],
    ]);
    expect(fake.notices).toHaveLength(2);
  });
});
