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
  if (isInsideProgram()) openLinksOutside(window);
  const root = document.getElementById('app');
  if (root) {
    root.dataset.ready = isInsideProgram() ? 'program' : 'browser';
  }
  document.documentElement.dataset.window = label;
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
