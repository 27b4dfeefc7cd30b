// The tray popup window's page.
import { initLocale } from '../lib/i18n';
import { isInsideProgram } from '../lib/ipc';
import { boot } from './common';
import { startTrayPopup } from './tray-popup/popup';
import './tray-popup/tray-popup.css';

boot('tray-popup');
if (isInsideProgram()) void startTrayPopup();
else void initLocale().then((locale) => (document.documentElement.lang = locale));
