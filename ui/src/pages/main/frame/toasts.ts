// The toast area: at most three notes at once, each shown 3 s and faded out over 0.4 s. A code
// holding "ERR" in any case is an error, read out at once, with the code as its tooltip.
import type { ToastLevel } from '../settings/group-host';

export const MAX_TOASTS = 3;
export const TOAST_SHOW_MS = 3000;
export const TOAST_FADE_MS = 400;
const ERROR_CODE = /ERR/i;

export type ShowToast = (code: string, message: string, kind?: ToastLevel) => void;

export function toastKind(code: string, kind?: ToastLevel): ToastLevel {
  return kind ?? (ERROR_CODE.test(code) ? 'error' : 'success');
}

/** The toast function of the container with id "toast-container" (looked up at each toast). */
export function toastsIn(doc: Document): ShowToast {
  return (code, message, kind) => {
    const container = doc.getElementById('toast-container');
    if (!container) return;
    const shown = toastKind(code, kind);
    while (container.childElementCount >= MAX_TOASTS) container.firstElementChild?.remove();
    const toast = doc.createElement('div');
    toast.className = `toast toast-${shown}`;
    toast.dataset.kind = shown;
    toast.dataset.code = code;
    toast.setAttribute('role', shown === 'error' ? 'alert' : 'status');
    if (shown === 'error') toast.title = code;
    // The kind's glyph is drawn by the style sheet, so the toast's text is the message alone.
    toast.textContent = message;
    container.append(toast);
    setTimeout(() => {
      toast.classList.add('is-leaving');
      setTimeout(() => toast.remove(), TOAST_FADE_MS);
    }, TOAST_SHOW_MS);
  };
}
