import { boot } from './common';

boot('agent-card');
