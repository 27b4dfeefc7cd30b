import type { Locale } from '../lib/i18n';
import { boot, startLocale } from './common';

// Only the tray popup moves the document's language along with the interface language.
function showLanguage(locale: Locale): void {
  document.documentElement.lang = locale;
}

boot('tray-popup');
void startLocale(showLanguage);
