// The mouse group: the mouse buttons' switch, the middle button's role and the fixed map of what
// each button does.
import { t } from '../../../lib/i18n';
import { bindPreferenceChoices, bindPreferenceSwitch, card, choiceRows, el, switchRow } from './controls';
import { registerSettingsGroup, type SettingsGroupContext } from './group-host';
import { flagFrom, MIRROR } from './mirrors';

function diagram(parent: HTMLElement): void {
  const list = el('dl', 'settings-mouse-map');
  const rows: Array<[string, string, string]> = [
    ['settings.mouse.btnSide1', t('settings.keys.main'), t('settings.keys.mainLong')],
    ['settings.mouse.btnSide2', t('settings.keys.send'), t('settings.keys.sendShort')],
    ['settings.mouse.btnMiddle', t('settings.keys.undo'), `${t('settings.keys.undoShort')} / ${t('settings.keys.undoLong')}`],
  ];
  for (const [button, role, action] of rows) {
    const item = el('div', 'settings-mouse-map-row');
    item.append(el('dt', 'settings-mouse-button', t(button)));
    const what = el('dd', 'settings-mouse-role');
    what.append(el('span', 'settings-mouse-role-name', role), el('span', 'settings-mouse-role-action', action));
    item.append(what);
    list.append(item);
  }
  parent.append(list);
}

export function mountMouseGroup(container: HTMLElement, ctx: SettingsGroupContext): void {
  const prefs = ctx.preferences();
  const main = card(container);
  const toggle = switchRow(main, 'settings-mouse-enabled', t('settings.mouse.enable'), t('settings.mouse.desc'));
  toggle.set(flagFrom(prefs, 'mouse_buttons_enabled', MIRROR.mouseEnabled));
  bindPreferenceSwitch(ctx, toggle, { key: 'mouse_buttons_enabled', mirror: MIRROR.mouseEnabled });

  const role = card(container, t('settings.mouse.middleRole.title'), t('settings.mouse.middleRole.desc'));
  const rows = choiceRows(
    role,
    'mouse_middle_role',
    [
      { value: 'gesture', label: t('settings.mouse.middleRole.gesture'), description: t('settings.mouse.middleRole.gestureDesc') },
      {
        value: 'dictation',
        label: t('settings.mouse.middleRole.dictation'),
        description: t('settings.mouse.middleRole.dictationDesc'),
      },
    ],
    prefs.mouse_middle_role === 'dictation' ? 'dictation' : 'gesture',
  );
  bindPreferenceChoices(ctx, rows, 'mouse_middle_role');

  diagram(card(container));
  container.append(el('p', 'settings-note', t('settings.mouse.note')));
}

registerSettingsGroup({ id: 'mouse', mount: mountMouseGroup });
