// The external hardware group: one switch and its note.
import { t } from '../../../lib/i18n';
import { bindPreferenceSwitch, card, el, switchRow } from './controls';
import { registerSettingsGroup, type SettingsGroupContext } from './group-host';
import { flagFrom, MIRROR } from './mirrors';

export function mountHardwareGroup(container: HTMLElement, ctx: SettingsGroupContext): void {
  const box = card(container);
  const toggle = switchRow(box, 'settings-external-hardware', t('settings.externalHw.enable'), t('settings.externalHw.desc'));
  toggle.set(flagFrom(ctx.preferences(), 'external_hardware_enabled', MIRROR.externalHardwareEnabled));
  bindPreferenceSwitch(ctx, toggle, { key: 'external_hardware_enabled', mirror: MIRROR.externalHardwareEnabled });
  container.append(el('p', 'settings-note', t('settings.externalHw.note')));
}

registerSettingsGroup({ id: 'hardware', mount: mountHardwareGroup });
