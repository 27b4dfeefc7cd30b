import { boot, startLocale } from './common';

boot('result-card');
void startLocale();
