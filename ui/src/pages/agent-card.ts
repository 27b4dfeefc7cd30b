import { initLocale } from '../lib/i18n';
import { boot, followLocaleChanges } from './common';

async function start(): Promise<void> {
  await initLocale();
  await followLocaleChanges();
}

boot('agent-card');
void start();
