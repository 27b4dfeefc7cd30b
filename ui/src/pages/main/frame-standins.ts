// The few main-window services the records view needs before the window's frame exists: a toast
// strip, a confirmation dialog and the settings opener. The frame replaces all three.
import { t } from '../../lib/i18n';
import type { RecordsFrame } from './records/records-view';

const MAX_TOASTS = 3;
const TOAST_MS = 3_000;

export function standInFrame(root: HTMLElement, preferences: () => Record<string, unknown>): RecordsFrame {
  const strip = document.createElement('div');
  strip.className = 'toasts';
  root.append(strip);
  return {
    toast(code, message) {
      const toast = document.createElement('div');
      toast.className = 'toast';
      toast.dataset.code = code;
      toast.dataset.level = /err/i.test(code) ? 'error' : 'success';
      if (toast.dataset.level === 'error') toast.title = code;
      toast.textContent = message;
      strip.append(toast);
      while (strip.children.length > MAX_TOASTS) strip.firstElementChild?.remove();
      setTimeout(() => toast.remove(), TOAST_MS);
    },
    confirm({ title, message, confirmLabel, cancelLabel }) {
      return new Promise<boolean>((resolve) => {
        const backdrop = document.createElement('div');
        backdrop.className = 'confirm-backdrop';
        const dialog = document.createElement('div');
        dialog.className = 'confirm-dialog';
        dialog.setAttribute('role', 'dialog');
        const heading = document.createElement('h2');
        heading.textContent = title;
        const body = document.createElement('p');
        body.textContent = message;
        const cancel = document.createElement('button');
        cancel.type = 'button';
        cancel.className = 'confirm-cancel';
        cancel.textContent = cancelLabel ?? t('common.cancel');
        const ok = document.createElement('button');
        ok.type = 'button';
        ok.className = 'confirm-ok';
        ok.textContent = confirmLabel;
        dialog.append(heading, body, cancel, ok);
        backdrop.append(dialog);
        const done = (answer: boolean) => {
          document.removeEventListener('keydown', onKey);
          backdrop.remove();
          resolve(answer);
        };
        const onKey = (e: KeyboardEvent) => {
          if (e.key === 'Escape') done(false);
        };
        document.addEventListener('keydown', onKey);
        backdrop.addEventListener('click', (e) => {
          if (e.target === backdrop) done(false);
        });
        cancel.addEventListener('click', () => done(false));
        ok.addEventListener('click', () => done(true));
        root.append(backdrop);
        cancel.focus();
      });
    },
    openSettingsGroup(group, card) {
      // No settings modal yet.
      console.info(`[settings] open ${group}${card ? ` at ${card}` : ''}`);
    },
    preferences,
  };
}
