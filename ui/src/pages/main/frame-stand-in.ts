// The least frame the main window's sections need until the full frame (sidebar, settings host,
// toast area, confirmation dialog) is built: one section button and container for "tasks", the
// main area with its top-bar title, a toast area and the browser's own confirmation. The full
// frame replaces this file and keeps the element ids used here.
import { t } from '../../lib/i18n';
import './frame-stand-in.css';
import { icon } from './icons';
import { MAIN_AREA_ID, TASKS_TAB, TASKS_TITLE_KEY, TOP_BAR_TITLE_ID } from './tasks-tab';

const MAX_TOASTS = 3;
const TOAST_SHOW_MS = 3000;
const TOAST_FADE_MS = 400;
const ERROR_CODE = /ERR/i;

export type ToastKind = 'success' | 'error' | 'info';

export interface FrameStandIn {
  /** The container of the tasks section. */
  tasks: HTMLElement;
  showToast: (code: string, message: string, kind?: ToastKind) => void;
  confirm: (message: string) => Promise<boolean>;
}

function el(doc: Document, tag: string, attrs: Record<string, string> = {}, text?: string): HTMLElement {
  const node = doc.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, value);
  if (text !== undefined) node.textContent = text;
  return node;
}

export function mountFrameStandIn(root: HTMLElement): FrameStandIn {
  const doc = root.ownerDocument;
  const nav = el(doc, 'nav', { class: 'sidebar' });
  const button = el(doc, 'button', { type: 'button', id: `tab-${TASKS_TAB}-btn`, class: 'sidebar-tab-btn active', 'data-tab': TASKS_TAB });
  button.append(icon(doc, 'book', 'nav-icon'), doc.createTextNode(t(TASKS_TITLE_KEY)));
  nav.append(button);
  const main = el(doc, 'main', { id: MAIN_AREA_ID, class: 'main-area', 'data-active-tab': TASKS_TAB });
  const topBar = el(doc, 'header', { class: 'top-bar' });
  topBar.append(el(doc, 'span', { class: 'top-bar-kicker' }, 'VOXELLA'), el(doc, 'h1', { id: TOP_BAR_TITLE_ID, class: 'top-bar-title' }, t(TASKS_TITLE_KEY)));
  const tasks = el(doc, 'section', { id: `tab-${TASKS_TAB}`, class: 'tab-content active' });
  main.append(topBar, tasks);
  const toasts = el(doc, 'div', { id: 'toast-container', class: 'toast-container', 'aria-live': 'polite' });
  root.append(nav, main, toasts);

  const showToast = (code: string, message: string, kind?: ToastKind) => {
    const shownKind = kind ?? (ERROR_CODE.test(code) ? 'error' : 'success');
    while (toasts.childElementCount >= MAX_TOASTS) toasts.firstElementChild?.remove();
    const toast = el(doc, 'div', { class: `toast toast-${shownKind}`, role: shownKind === 'error' ? 'alert' : 'status' }, message);
    if (shownKind === 'error') toast.title = code;
    toast.dataset.code = code;
    toasts.append(toast);
    setTimeout(() => {
      toast.classList.add('is-leaving');
      setTimeout(() => toast.remove(), TOAST_FADE_MS);
    }, TOAST_SHOW_MS);
  };
  const confirm = (message: string) => Promise.resolve(window.confirm(message));
  return { tasks, showToast, confirm };
}
