// Plugs the update checks into the main window's frame: the start-up check and the scheduler
// once the page is up, manual checks from the changelog's button and the tray.
import { frameHooks } from '../frame/hooks';
import { confirmDialog, restoreMainWindow, showToast } from '../frame/start';
import './update.css';
import { pageUpdateChecks } from './update-checks';

const checks = pageUpdateChecks({ showToast, confirmDialog, restoreMainWindow });

frameHooks.checkForUpdates = ({ manual }) => checks.checkForUpdates(manual ? 'manual' : 'startup');
frameHooks.startUpdateChecks = ({ skipStartupCheck }) => checks.startUpdateChecks({ skipStartupCheck });
