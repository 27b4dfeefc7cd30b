// What every window's page does first: mark which window it is and hand the bridge to the
// page's own code (and to the end-to-end harness, which drives pages through it).
import { initLocale, type Locale } from '../lib/i18n';
import { emit, emitTo, invoke, isInsideProgram, listen } from '../lib/ipc';

declare global {
  interface Window {
    __voxellaIpc?: { invoke: typeof invoke; listen: typeof listen; emit: typeof emit; emitTo: typeof emitTo };
  }
}

export function boot(label: string): void {
  window.__voxellaIpc = { invoke, listen, emit, emitTo };
  const root = document.getElementById('app');
  if (root) {
    root.dataset.ready = isInsideProgram() ? 'program' : 'browser';
  }
  document.documentElement.dataset.window = label;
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
