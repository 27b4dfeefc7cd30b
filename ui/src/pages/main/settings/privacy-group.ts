// The privacy group: what the program keeps, the switch that saves history texts with its
// clean-up period, and the clearing of every saved text. The records view follows the switch and
// the clearing through the page notices below.
import { t } from '../../../lib/i18n';
import { bindPreferenceSwitch, card, el, errorText, switchRow } from './controls';
import { registerSettingsGroup, type SettingsGroupContext } from './group-host';
import { flagFrom, MIRROR, readMirror, writeMirror } from './mirrors';

/** Sent at the switch's flip, after its save and after a rollback; detail SavingSwitched. */
export const SAVING_SWITCHED = 'saving switched';
/** Sent after a successful clear; detail TextsCleared. */
export const TEXTS_CLEARED = 'texts cleared';

export interface SavingSwitched {
  enabled: boolean;
  // 'saved': the frame reloads the newest history items and the recent results.
  phase: 'flipped' | 'saved' | 'rolled-back';
}

export interface TextsCleared {
  count: number;
}

const RETENTIONS: ReadonlyArray<[value: string, label: string]> = [
  ['1h', 'history.retention.hour1'],
  ['24h', 'history.retention.hour24'],
  ['7d', 'history.retention.day7'],
  ['manual', 'history.retention.manualShort'],
];
const DEFAULT_RETENTION = '24h';

/** The period shown: a stored value outside the four is 24 hours. */
export function shownRetention(value: unknown): string {
  return RETENTIONS.some(([v]) => v === value) ? (value as string) : DEFAULT_RETENTION;
}

function pointsCard(container: HTMLElement): void {
  const box = card(container, t('settings.privacy.cardTitle'));
  const list = el('ul', 'settings-privacy-points');
  for (const key of ['settings.privacy.point1', 'settings.privacy.point2', 'settings.privacy.point3']) {
    list.append(el('li', '', t(key)));
  }
  box.append(list);
}

function retentionRow(parent: HTMLElement, ctx: SettingsGroupContext) {
  const row = el('label', 'settings-row');
  const text = el('span', 'settings-row-text');
  const hint = el('span', 'settings-row-desc settings-retention-hint');
  text.append(el('span', 'settings-row-label', t('settings.privacy.retentionLabel')), hint);
  const select = el('select', 'settings-retention');
  select.id = 'settings-history-retention';
  for (const [value, label] of RETENTIONS) {
    const option = el('option', '', t(label));
    option.value = value;
    select.append(option);
  }
  const stored = ctx.preferences().history_text_retention;
  let current = shownRetention(typeof stored === 'string' ? stored : readMirror(MIRROR.historyTextRetention));
  select.value = current;
  select.addEventListener('change', () => {
    const previous = current;
    const next = select.value;
    current = next;
    writeMirror(MIRROR.historyTextRetention, next);
    ctx.invoke('update_preference', { key: 'history_text_retention', value: next }).then(
      () => {
        ctx.preferences().history_text_retention = next;
      },
      () => {
        current = previous;
        select.value = previous;
        writeMirror(MIRROR.historyTextRetention, previous);
        ctx.showToast('HIST_TEXT_RETENTION', t('toast.retentionRollback'));
      },
    );
  });
  row.append(text, select);
  parent.append(row);
  return {
    enable(on: boolean) {
      select.disabled = !on;
      hint.textContent = t(on ? 'settings.privacy.retentionHintOn' : 'settings.privacy.retentionHintOff');
    },
  };
}

function clearButton(parent: HTMLElement, ctx: SettingsGroupContext): void {
  const label = t('settings.privacy.clearNow');
  const button = el('button', 'settings-clear-history-text', label);
  button.type = 'button';
  button.title = t('settings.privacy.clearNowTitle');
  button.addEventListener('click', () => {
    button.disabled = true;
    button.textContent = t('settings.privacy.clearing');
    ctx
      .invoke<number>('clear_history_text')
      .then(
        (answered) => {
          const count = typeof answered === 'number' ? answered : 0;
          ctx.notify(TEXTS_CLEARED, { count } satisfies TextsCleared);
          ctx.showToast(
            'HIST_TEXT_CLEAR',
            count > 0 ? t('settings.privacy.cleared', { count }) : t('settings.privacy.nothing'),
          );
        },
        (err: unknown) => ctx.showToast('HIST_TEXT_CLEAR_ERR', t('settings.privacy.clearFailed', { err: errorText(err) })),
      )
      .finally(() => {
        button.disabled = false;
        button.textContent = label;
      });
  });
  parent.append(button);
}

export function mountPrivacyGroup(container: HTMLElement, ctx: SettingsGroupContext): void {
  pointsCard(container);

  const history = card(container, t('settings.privacy.historyTextTitle'), t('settings.privacy.historyTextDesc'));
  history.id = 'settings-history-text-card';
  // The records view's privacy links open the dialog on this card.
  history.dataset.settingsCard = 'history-text';
  const saving = switchRow(history, 'settings-save-history-text', t('settings.privacy.saveHistoryText'), t('settings.privacy.saveHistoryTextDesc'));
  const retention = retentionRow(history, ctx);
  const initial = flagFrom(ctx.preferences(), 'save_history_text_enabled', MIRROR.saveHistoryText);
  saving.set(initial);
  retention.enable(initial);
  const switched = (enabled: boolean, phase: SavingSwitched['phase']) => {
    retention.enable(enabled);
    ctx.preferences().save_history_text_enabled = enabled;
    ctx.notify(SAVING_SWITCHED, { enabled, phase } satisfies SavingSwitched);
  };
  bindPreferenceSwitch(ctx, saving, {
    key: 'save_history_text_enabled',
    mirror: MIRROR.saveHistoryText,
    onFlip: (on) => switched(on, 'flipped'),
    onSaved: (on) => ctx.notify(SAVING_SWITCHED, { enabled: on, phase: 'saved' } satisfies SavingSwitched),
    onRollback: (on) => switched(on, 'rolled-back'),
  });
  clearButton(history, ctx);
}

registerSettingsGroup({ id: 'privacy', mount: mountPrivacyGroup });
