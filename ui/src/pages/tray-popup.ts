import { boot } from './common';

boot('tray-popup');
