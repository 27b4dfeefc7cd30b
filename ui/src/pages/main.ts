import { loadLocale, setLocale, type Locale } from '../lib/i18n';
import { installFollowupKeyRouter } from '../lib/followup-router';
import { boot } from './common';

// This edition's region, and the language each region starts in.
const EDITION_REGION = 'cn';
const REGION_LOCALE: Readonly<Record<string, Locale>> = { cn: 'zh-CN', intl: 'en-US' };

// The main window does not follow locale_changed: it is the one that stores the language, and it
// reloads itself after a change.
async function start(): Promise<void> {
  // A first start shows the edition's language, whatever the system's, and stores it.
  const { stored } = await loadLocale();
  if (!stored) await setLocale(REGION_LOCALE[EDITION_REGION]);
  installFollowupKeyRouter({ tag: 'main' });
}

boot('main');
void start();
