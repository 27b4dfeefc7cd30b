import { boot } from './common';

boot('main');
