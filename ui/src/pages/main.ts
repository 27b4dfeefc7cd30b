// The main window's page: the frame (sidebar, sections, settings host, toasts, dialogs) and the
// views inside it. The main window does not follow locale_changed: it is the one that stores the
// language, and it reloads itself after a change.
import { boot } from './common';
import './main/frame/frame.css';
import './main/records/records.css';
import { startMainWindow } from './main/frame/start';
// The account client and its views plug into the frame before it starts.
import './main/account/account.css';
import './main/account/install';
import './main/signin/signin.css';
import './main/signin/install';
// The settings groups register themselves with the dialog's host, the home section with the frame.
import './main/settings/groups';
import './main/home/home-page';
// The tool plaza and the reward card, chip and dot.
import './main/plaza/plaza.css';
import './main/reward/install';
// The start gate: sign-in first, then the onboarding.
import './main/onboarding/install';
// The update checks plug into the frame's start and its check-update action.
import './main/update/install';

boot('main');
void startMainWindow(document).catch((e) => console.error('[main] start failed:', e));
