// The application behaviour group: launch at login, interaction sounds (a page-only switch the
// capsule follows), muting during a recording, and what happens after a dictation is written into
// a chat box.
import { t } from '../../../lib/i18n';
import { bindPreferenceChoices, bindPreferenceSwitch, card, choiceRows, switchRow, type SwitchView } from './controls';
import { NOTICES, registerSettingsGroup, type SettingsGroupContext } from './group-host';
import { flagFrom, MIRROR, readMirrorFlag, writeMirrorFlag } from './mirrors';

export const INTERACTION_SOUNDS_EVENT = 'interaction_sounds_changed';

let autostart: SwitchView | null = null;

function autostartRow(parent: HTMLElement, ctx: SettingsGroupContext): SwitchView {
  const view = switchRow(parent, 'settings-autostart', t('settings.behavior.autostart'), t('settings.behavior.autostartDescWindows'));
  view.set(readMirrorFlag(MIRROR.autostart));
  view.input.addEventListener('change', () => {
    const on = view.get();
    ctx.invoke('set_autostart_enabled', { enabled: on }).then(
      () => writeMirrorFlag(MIRROR.autostart, on),
      () => {
        view.set(!on);
        ctx.showToast('AUTOSTART_TOGGLE_ERR', t('toast.autostartRollback'));
      },
    );
  });
  return view;
}

function soundsRow(parent: HTMLElement, ctx: SettingsGroupContext): void {
  const view = switchRow(parent, 'settings-interaction-sounds', t('settings.behavior.sounds'), t('settings.behavior.soundsDesc'));
  view.set(readMirrorFlag(MIRROR.interactionSounds));
  view.input.addEventListener('change', () => {
    const enabled = view.get();
    writeMirrorFlag(MIRROR.interactionSounds, enabled);
    const sent = ctx.emitTo
      ? ctx.emitTo('capsule', INTERACTION_SOUNDS_EVENT, { enabled })
      : ctx.emit(INTERACTION_SOUNDS_EVENT, { enabled });
    sent.catch((e: unknown) => console.warn('[settings] interaction sounds event failed', e));
  });
}

function sendBlock(container: HTMLElement, ctx: SettingsGroupContext): void {
  const prefs = ctx.preferences();
  const box = card(container, t('settings.behavior.sendTitle'), t('settings.behavior.sendDesc'));
  const auto = switchRow(box, 'settings-send-on-completion', t('settings.behavior.sendOnCompletion'), t('settings.behavior.sendOnCompletionDesc'));
  auto.set(flagFrom(prefs, 'send_on_completion', MIRROR.sendOnCompletion));
  const keys = choiceRows(
    box,
    'send_action_mode',
    [
      { value: 'enter', label: 'Enter', description: t('settings.behavior.sendKey.enterDesc') },
      { value: 'ctrl_enter', label: 'Ctrl + Enter', description: t('settings.behavior.sendKey.ctrlEnterDesc') },
    ],
    prefs.send_action_mode === 'ctrl_enter' ? 'ctrl_enter' : 'enter',
  );
  bindPreferenceChoices(ctx, keys, 'send_action_mode');
  bindPreferenceSwitch(ctx, auto, {
    key: 'send_on_completion',
    mirror: MIRROR.sendOnCompletion,
    // Sending needs a send key: a stored "disabled" becomes the row shown.
    onSaved(on) {
      if (!on) return;
      const value = keys.active() === 'ctrl_enter' ? 'ctrl_enter' : 'enter';
      ctx.invoke('update_preference', { key: 'send_action_mode', value }).then(
        () => {
          ctx.preferences().send_action_mode = value;
        },
        (e: unknown) => console.warn('[settings] update_preference(send_action_mode) failed', e),
      );
    },
  });
}

export function mountBehaviorGroup(container: HTMLElement, ctx: SettingsGroupContext): void {
  const general = card(container);
  autostart = autostartRow(general, ctx);
  // The dialog reads the launch-at-login state each time it opens; the answer may come after shown().
  ctx.onNotice(NOTICES.autostartRead, (on) => autostart?.set(on === true));
  soundsRow(general, ctx);
  const mute = switchRow(general, 'settings-mute-during-recording', t('settings.behavior.mute'), t('settings.behavior.muteDesc'));
  mute.set(flagFrom(ctx.preferences(), 'mute_during_recording_enabled', MIRROR.muteDuringRecording));
  bindPreferenceSwitch(ctx, mute, { key: 'mute_during_recording_enabled', mirror: MIRROR.muteDuringRecording });
  sendBlock(container, ctx);
}

registerSettingsGroup({
  id: 'behavior',
  mount: mountBehaviorGroup,
  // The frame refreshes the launch-at-login mirror when the dialog opens.
  shown: () => autostart?.set(readMirrorFlag(MIRROR.autostart)),
});
