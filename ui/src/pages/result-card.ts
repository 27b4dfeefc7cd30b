import { boot } from './common';

boot('result-card');
