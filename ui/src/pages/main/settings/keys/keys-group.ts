// The keys group: the keyboard side, the trigger mode, and one card per voice role with its keys.
// New keys are recorded here in the page while the program's shortcuts, mouse trigger and
// keyboard trigger are suspended; a recording ends with a resume on every way out (accepted,
// Escape first, page hidden, dialog closed, a scheme switch, a deletion or a restore).
import { t } from '../../../../lib/i18n';
import { bindPreferenceChoices, card, choiceRows, el, errorText } from '../controls';
import { registerSettingsGroup, type SettingsGroupContext } from '../group-host';
import { withPreferenceDefaults } from '../preference-copy';
import { KeyCapture } from './capture';
import {
  applyChange,
  chordLabel,
  classifyCodes,
  differsFromDefault,
  findConflict,
  REFUSAL_TEXT,
  roleBindings,
  savedList,
  schemeOf,
  storedBindings,
  undoChord,
  type Change,
  type RoleBindings,
  type Scheme,
  type VoiceRole,
} from './model';
import './keys.css';

/** The page notice after every successful change, for the home view's key legend. */
export const KEY_LEGEND_REFRESH = 'keys:legend-refresh';

type Target = 'primary' | 'extra';

const TITLES: Record<VoiceRole, string> = {
  speak: 'settings.keys.speakTitle',
  ask: 'settings.keys.askTitle',
  translate: 'settings.keys.translateTitle',
};
const DESCRIPTIONS: Record<VoiceRole, Record<'hold' | 'toggle', string>> = {
  speak: { hold: 'settings.keys.speakHoldDesc', toggle: 'settings.keys.speakToggleDesc' },
  ask: { hold: 'settings.keys.askHoldDesc', toggle: 'settings.keys.askToggleDesc' },
  translate: { hold: 'settings.keys.translateHoldDesc', toggle: 'settings.keys.translateToggleDesc' },
};

export interface KeysGroup {
  render(): void;
  endCapture(): void;
}

export function mountKeysGroup(container: HTMLElement, ctx: SettingsGroupContext): KeysGroup {
  let recording: { role: VoiceRole; target: Target } | null = null;
  let starting = false;
  let switching = false;

  const capture = new KeyCapture({
    cancelled: () => endCapture(),
    released: (codes) => {
      if (!recording) return;
      const result = classifyCodes(codes);
      if ('refusal' in result) {
        ctx.showToast(result.refusal, t(REFUSAL_TEXT[result.refusal]));
        return;
      }
      const { role, target } = recording;
      stopRecording();
      void resume().then(() => change(role, { kind: target === 'primary' ? 'set-primary' : 'set-extra', chord: result.chord }));
    },
  });

  const resume = () =>
    ctx.invoke('resume_hotkeys').then(
      () => undefined,
      () => console.warn('[settings] resumeHotkeys failed'),
    );

  function stopRecording(): void {
    capture.stop();
    recording = null;
  }

  // Ends a running recording with a resume; nothing when none runs.
  function endCapture(): void {
    if (!recording) return;
    stopRecording();
    void resume();
    render();
  }

  async function startCapture(role: VoiceRole, target: Target): Promise<void> {
    if (starting) return;
    endCapture();
    starting = true;
    try {
      await ctx.invoke('suspend_hotkeys');
    } catch {
      console.warn('[settings] suspendHotkeys failed');
      return;
    } finally {
      starting = false;
    }
    recording = { role, target };
    capture.start();
    render();
  }

  function refreshLegend(): void {
    ctx.notify(KEY_LEGEND_REFRESH);
  }

  async function change(role: VoiceRole, what: Change): Promise<void> {
    const prefs = ctx.preferences();
    const scheme = schemeOf(prefs);
    const bindings: RoleBindings = roleBindings(prefs);
    bindings[role] = applyChange(bindings[role], what, role, scheme);
    const stored = storedBindings(prefs);
    const conflict = findConflict(bindings, undoChord(stored));
    if (conflict) {
      ctx.showToast(conflict.code, conflict.text);
      render();
      return;
    }
    const record = { bindings: savedList(stored, bindings) };
    try {
      await ctx.invoke('update_preference', { key: 'input_bindings', value: JSON.stringify(record) });
    } catch {
      ctx.showToast('KEYBINDING_SAVE_ERROR', t('settings.keys.toast.saveRejected'));
      render();
      return;
    }
    prefs.input_bindings = record;
    prefs[scheme === 'left' ? 'windows_input_bindings_left' : 'windows_input_bindings_right'] = record;
    render();
    refreshLegend();
  }

  function act(role: VoiceRole, what: Change): void {
    endCapture();
    void change(role, what);
  }

  async function switchScheme(scheme: Scheme): Promise<void> {
    if (switching || scheme === schemeOf(ctx.preferences())) return;
    endCapture();
    switching = true;
    render();
    try {
      const record = await ctx.invoke<Record<string, unknown>>('switch_windows_keyboard_scheme', { scheme });
      Object.assign(ctx.preferences(), withPreferenceDefaults(record));
      switching = false;
      render();
      refreshLegend();
    } catch (err) {
      switching = false;
      if (/task is active/i.test(errorText(err))) {
        ctx.showToast('KEYBINDING_SCHEME_BUSY', t('settings.keys.toast.schemeSwitchBusy'), 'info');
      } else {
        ctx.showToast('KEYBINDING_SCHEME_ERROR', t('settings.keys.toast.schemeSwitchFailed'));
      }
      render();
    }
  }

  function schemeBlock(parent: HTMLElement, current: Scheme): void {
    const box = card(parent, t('settings.keys.scheme.title'), t('settings.keys.scheme.desc'));
    const options = el('div', 'settings-choices settings-keys-schemes');
    options.dataset.choice = 'windows_keyboard_scheme';
    options.setAttribute('role', 'radiogroup');
    for (const scheme of ['left', 'right'] as const) {
      const button = el('button', 'settings-choice');
      button.type = 'button';
      button.dataset.value = scheme;
      button.setAttribute('role', 'radio');
      button.append(
        el('span', 'settings-choice-label', t(`settings.keys.scheme.${scheme}`)),
        el('span', 'settings-choice-desc', t(`settings.keys.scheme.${scheme}Desc`)),
      );
      const on = scheme === current;
      button.classList.toggle('active', on);
      button.setAttribute('aria-checked', on ? 'true' : 'false');
      button.disabled = switching;
      button.addEventListener('click', () => void switchScheme(scheme));
      options.append(button);
    }
    box.append(options, el('p', 'settings-note settings-keys-risk', t('settings.keys.comboRiskHint')));
  }

  function modeBlock(parent: HTMLElement, mode: 'hold' | 'toggle'): void {
    const box = card(parent, t('settings.keys.triggerMode'), t('settings.keys.triggerMode.desc'));
    const rows = choiceRows(
      box,
      'voice_trigger_mode',
      [
        { value: 'hold', label: t('settings.keys.triggerMode.hold'), description: t('settings.keys.triggerMode.holdDesc') },
        { value: 'toggle', label: t('settings.keys.triggerMode.toggle'), description: t('settings.keys.triggerMode.toggleDesc') },
      ],
      mode,
    );
    bindPreferenceChoices(ctx, rows, 'voice_trigger_mode', () => {
      render();
      refreshLegend();
    });
  }

  function button(className: string, text: string, onClick: () => void, disabled = false): HTMLButtonElement {
    const b = el('button', className, text);
    b.type = 'button';
    b.disabled = disabled;
    b.addEventListener('click', onClick);
    return b;
  }

  function roleCard(parent: HTMLElement, role: VoiceRole, bindings: RoleBindings, scheme: Scheme, mode: 'hold' | 'toggle'): void {
    const list = bindings[role];
    const box = card(parent, t(TITLES[role]));
    box.classList.add('settings-keys-role');
    box.dataset.role = role;
    const primary = list[0];
    const row = el('div', 'settings-keys-primary');
    row.append(el('kbd', 'settings-keys-cap', primary ? chordLabel(primary) : '—'));

    const recordingHere = (target: Target) => recording?.role === role && recording.target === target;
    const record = button(
      'settings-keys-record',
      t(primary ? 'settings.keys.record.button' : 'settings.keys.record.assign'),
      () => void startCapture(role, 'primary'),
      recording !== null && !recordingHere('primary'),
    );
    record.dataset.target = 'primary';
    record.classList.toggle('recording', recordingHere('primary'));
    row.append(record);
    if (differsFromDefault(list, role, scheme)) {
      row.append(button('settings-keys-restore', t('settings.keys.restore.button'), () => act(role, { kind: 'restore' })));
    }
    box.append(row);
    if (recordingHere('primary')) box.append(el('p', 'settings-keys-waiting', t('settings.keys.record.waiting')));

    if (primary) {
      box.append(el('p', 'settings-card-desc settings-keys-desc', t(DESCRIPTIONS[role][mode], { key: chordLabel(primary) })));
    } else if (role === 'ask') {
      box.append(el('p', 'settings-keys-warn', t('settings.keys.warn.askDisabled')));
    }

    if (list.length > 1) {
      const keys = el('div', 'settings-keys-list');
      keys.append(el('h4', 'settings-keys-list-title', t('settings.keys.multiTitle')));
      list.forEach((chord, index) => {
        const item = el('div', 'settings-keys-item');
        item.dataset.index = String(index);
        item.append(el('kbd', 'settings-keys-cap', chordLabel(chord)));
        item.append(
          button('settings-keys-delete', t('settings.keys.deleteBinding'), () =>
            act(role, { kind: index === 0 ? 'delete-primary' : 'delete-extra' }),
          ),
        );
        keys.append(item);
      });
      box.append(keys);
    } else {
      const add = button(
        'settings-keys-add',
        t('settings.keys.addAnother'),
        () => void startCapture(role, 'extra'),
        recording !== null && !recordingHere('extra'),
      );
      add.dataset.target = 'extra';
      add.classList.toggle('recording', recordingHere('extra'));
      box.append(add);
      if (recordingHere('extra')) box.append(el('p', 'settings-keys-waiting', t('settings.keys.record.waiting')));
    }
  }

  function render(): void {
    const prefs = ctx.preferences();
    const scheme = schemeOf(prefs);
    const mode = prefs.voice_trigger_mode === 'hold' ? 'hold' : 'toggle';
    const bindings = roleBindings(prefs);
    container.replaceChildren();
    schemeBlock(container, scheme);
    modeBlock(container, mode);
    for (const role of ['speak', 'ask', 'translate'] as const) roleCard(container, role, bindings, scheme, mode);
  }

  document.addEventListener('visibilitychange', () => {
    if (document.hidden) endCapture();
  });
  window.addEventListener('pagehide', () => endCapture());
  ctx.onPreferencesSynced(['windows_keyboard_scheme', 'input_bindings'], render);
  render();
  return { render, endCapture };
}

let mounted: KeysGroup | null = null;

registerSettingsGroup({
  id: 'keys',
  mount(container, ctx) {
    mounted = mountKeysGroup(container, ctx);
  },
  closed() {
    mounted?.endCapture();
  },
});

/** The mounted group's render and end-of-recording, for the settings dialog. */
export function keysGroup(): KeysGroup | null {
  return mounted;
}
