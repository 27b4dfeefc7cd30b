// The building blocks the settings groups share: headings, cards, switches that save at once and
// roll back silently, and choice rows that become active only after their save. Every text goes
// into the page as text.
import { t } from '../../../lib/i18n';
import type { SettingsGroupContext } from './group-host';
import { writeMirrorFlag, type MirrorKey } from './mirrors';

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  className?: string,
  text?: string,
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function card(container: HTMLElement, title?: string, description?: string): HTMLElement {
  const box = el('section', 'settings-card');
  if (title !== undefined) box.append(el('h3', 'settings-card-title', title));
  if (description !== undefined) box.append(el('p', 'settings-card-desc', description));
  container.append(box);
  return box;
}

export interface SwitchView {
  row: HTMLElement;
  input: HTMLInputElement;
  get(): boolean;
  set(on: boolean): void;
}

/** A labelled switch row (a checkbox with the switch role). */
export function switchRow(parent: HTMLElement, id: string, label: string, description?: string): SwitchView {
  const row = el('label', 'settings-row settings-switch-row');
  row.htmlFor = id;
  const text = el('span', 'settings-row-text');
  text.append(el('span', 'settings-row-label', label));
  if (description !== undefined) text.append(el('span', 'settings-row-desc', description));
  const input = el('input', 'settings-switch');
  input.type = 'checkbox';
  input.id = id;
  input.setAttribute('role', 'switch');
  row.append(text, input);
  parent.append(row);
  return {
    row,
    input,
    get: () => input.checked,
    set: (on) => {
      input.checked = on;
    },
  };
}

export interface PreferenceSwitchOptions {
  key: string;
  mirror: MirrorKey;
  // Called at the flip, with the state now shown.
  onFlip?(on: boolean): void;
  // Called after the save succeeded.
  onSaved?(on: boolean): void;
  // Called after a failed save put the switch back, with the state now shown.
  onRollback?(on: boolean): void;
}

/**
 * A switch on a boolean preference: the click flips it and its mirror at once and saves; a failed
 * save flips both back and is only logged.
 */
export function bindPreferenceSwitch(ctx: SettingsGroupContext, view: SwitchView, options: PreferenceSwitchOptions): void {
  view.input.addEventListener('change', () => {
    const on = view.get();
    writeMirrorFlag(options.mirror, on);
    options.onFlip?.(on);
    ctx.invoke('update_preference', { key: options.key, value: on ? 'true' : 'false' }).then(
      () => {
        ctx.preferences()[options.key] = on;
        options.onSaved?.(on);
      },
      () => {
        view.set(!on);
        writeMirrorFlag(options.mirror, !on);
        console.warn(`[settings] update_preference(${options.key}) failed`);
        options.onRollback?.(!on);
      },
    );
  });
}

export interface Choice {
  value: string;
  label: string;
  description?: string;
}

export interface ChoiceRowsView {
  root: HTMLElement;
  active(): string;
  setActive(value: string): void;
}

/** A group of choice rows, one of them active. */
export function choiceRows(parent: HTMLElement, name: string, choices: readonly Choice[], active: string): ChoiceRowsView {
  const root = el('div', 'settings-choices');
  root.setAttribute('role', 'radiogroup');
  root.dataset.choice = name;
  const buttons = new Map<string, HTMLButtonElement>();
  for (const choice of choices) {
    const button = el('button', 'settings-choice');
    button.type = 'button';
    button.dataset.value = choice.value;
    button.setAttribute('role', 'radio');
    button.append(el('span', 'settings-choice-label', choice.label));
    if (choice.description !== undefined) button.append(el('span', 'settings-choice-desc', choice.description));
    buttons.set(choice.value, button);
    root.append(button);
  }
  let current = active;
  const draw = () => {
    for (const [value, button] of buttons) {
      const on = value === current;
      button.classList.toggle('active', on);
      button.setAttribute('aria-checked', on ? 'true' : 'false');
    }
  };
  draw();
  parent.append(root);
  return {
    root,
    active: () => current,
    setActive: (value) => {
      current = value;
      draw();
    },
  };
}

/**
 * Choice rows on a preference: a click saves the row's value, and only a successful save makes it
 * the active row; a failure keeps the previous one and says why.
 */
export function bindPreferenceChoices(
  ctx: SettingsGroupContext,
  view: ChoiceRowsView,
  key: string,
  onSaved?: (value: string) => void,
): void {
  view.root.addEventListener('click', (e) => {
    const button = (e.target as Element | null)?.closest<HTMLButtonElement>('button.settings-choice');
    const value = button?.dataset.value;
    if (!button || value === undefined || !view.root.contains(button)) return;
    ctx.invoke('update_preference', { key, value }).then(
      () => {
        ctx.preferences()[key] = value;
        view.setActive(value);
        onSaved?.(value);
      },
      (err: unknown) => {
        ctx.showToast('PREF_ERR', t('main.toast.prefSaveFailed', { err: errorText(err) }));
      },
    );
  });
}

/** A command's error as received: the program answers a plain text. */
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}
