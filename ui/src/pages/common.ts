// What every window's page does first: mark which window it is and hand the bridge to the
// page's own code (and to the end-to-end harness, which drives pages through it).
import { initLocale, type Locale } from '../lib/i18n';
import { Channel, emit, emitTo, invoke, isInsideProgram, listen } from '../lib/ipc';

declare global {
  interface Window {
    __voxellaIpc?: {
      invoke: typeof invoke;
      listen: typeof listen;
      emit: typeof emit;
      emitTo: typeof emitTo;
      Channel: typeof Channel;
    };
  }
}

export function boot(label: string): void {
  window.__voxellaIpc = { invoke, listen, emit, emitTo, Channel };
  if (browserKeysOff(document)) swallowBrowserKeys(window);
  if (isInsideProgram()) openLinksOutside(window);
  // Most pages mount in #app; a page may name its root after its window instead.
  const root = document.getElementById('app') ?? document.getElementById(label);
  if (root) {
    root.dataset.ready = isInsideProgram() ? 'program' : 'browser';
  }
  document.documentElement.dataset.window = label;
}

/** True when the program switched this webview's browser accelerator keys off. */
export function browserKeysOff(doc: Document): boolean {
  return doc.querySelector('meta[name="voxella-browser-keys"][content="off"]') !== null;
}

const FUNCTION_KEYS = new Set(['F3', 'F5', 'F7', 'F12', 'BrowserRefresh', 'BrowserSearch']);
const CTRL_KEYS = new Set(['f', 'g', 'p', 'r', 'u']);
const CTRL_SHIFT_KEYS = new Set(['c', 'i', 'j', 'r', 'g']);

/** True for the browser's own keys: reload, find, print, caret browsing and the developer tools. */
export function isBrowserKey(event: KeyboardEvent): boolean {
  if (FUNCTION_KEYS.has(event.key) && !event.altKey) return true;
  if (!event.ctrlKey || event.altKey || event.metaKey) return false;
  const key = event.key.toLowerCase();
  return event.shiftKey ? CTRL_SHIFT_KEYS.has(key) : CTRL_KEYS.has(key);
}

/**
 * Keeps the browser from acting on its own keys, as the webview does once they are switched
 * off. The page's own handlers still see the keys: only the browser's default is prevented.
 */
export function swallowBrowserKeys(target: Window): void {
  target.addEventListener(
    'keydown',
    (event: KeyboardEvent) => {
      if (isBrowserKey(event)) event.preventDefault();
    },
    { capture: true },
  );
}

const OUTSIDE_SCHEMES = new Set(['http:', 'https:', 'mailto:', 'tel:']);

/**
 * Hands links meant for a new window to the system's default handler instead of following them
 * in the webview: a primary-button click without Alt or Meta that the page left unhandled, on a
 * link with target "_blank" (or any link while Ctrl or Shift is held) to an http, https, mailto
 * or tel address. Listens last (bubbling, on the window), so a page's own handler decides first.
 */
export function openLinksOutside(target: Window, send: typeof invoke = invoke): void {
  target.addEventListener('click', (event: MouseEvent) => {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    const origin = event.target;
    const link = origin instanceof Element ? origin.closest('a[href]') : null;
    if (!(link instanceof HTMLAnchorElement)) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url: URL;
    try {
      url = new URL(link.href);
    } catch {
      return;
    }
    if (!OUTSIDE_SCHEMES.has(url.protocol)) return;
    event.preventDefault();
    send('plugin:opener|open_url', { url: link.href }).catch((e) => console.warn('[opener] open_url failed:', e));
  });
}

/**
 * Keeps this window on the language another window stored. The event's payload is not trusted:
 * the stored preference is read again, one read after the other so the last change wins.
 */
export async function followLocaleChanges(onChanged: (locale: Locale) => void = () => {}): Promise<void> {
  if (!isInsideProgram()) return;
  let chain = Promise.resolve();
  try {
    await listen('locale_changed', () => {
      chain = chain.then(() => initLocale()).then(onChanged);
    });
  } catch (e) {
    console.warn('[i18n] cannot follow language changes:', e);
  }
}

/** Shows the stored language, then keeps following the one another window stores. */
export async function startLocale(onLocale: (locale: Locale) => void = () => {}): Promise<void> {
  onLocale(await initLocale());
  await followLocaleChanges(onLocale);
}
