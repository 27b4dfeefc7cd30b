import { getLocale, initLocale } from '../lib/i18n';
import { boot, followLocaleChanges } from './common';

// Only the tray popup moves the document's language along with the interface language.
function showLanguage(): void {
  document.documentElement.lang = getLocale();
}

async function start(): Promise<void> {
  await initLocale();
  showLanguage();
  await followLocaleChanges(showLanguage);
}

boot('tray-popup');
void start();
