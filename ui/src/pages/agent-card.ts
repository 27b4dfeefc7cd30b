import { boot, startLocale } from './common';

boot('agent-card');
void startLocale();
