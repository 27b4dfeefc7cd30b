import { boot } from './common';

boot('capsule');
