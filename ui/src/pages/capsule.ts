import { initLocale } from '../lib/i18n';
import { boot, followLocaleChanges } from './common';

boot('capsule');
// The capsule does not wait for its language: its first frame must not be held up.
void initLocale();
void followLocaleChanges();
