// The page's one onboarding: the overlay over the main window's frame, opened by the start gate,
// by the sign-in overlay's close hook and by the help group's guide replay.
import { invoke, listen } from '../../../lib/ipc';
import { currentPreferences, reloadIfLocaleChanged } from '../frame/start';
import { finishHomeMicCheck } from '../home/home-page';
import { addProbeNeighbour, openMicrophonePicker } from '../settings/audio/microphone-dialog';
import { Onboarding } from './controller';
import './onboarding.css';

let page: Onboarding | null = null;

function pageOnboarding(): Onboarding {
  if (page) return page;
  const made = new Onboarding({
    doc: document,
    invoke,
    listen,
    preferences: currentPreferences,
    openMicrophonePicker: () => openMicrophonePicker(document),
    finishHomeMicCheck,
    reloadIfLocaleChanged: () => reloadIfLocaleChanged(),
  });
  addProbeNeighbour({ stop: () => made.pickerOpened(), resume: () => made.pickerClosed() });
  page = made;
  return made;
}

/** Shows the onboarding at `step` (the welcome by default), with the triggers suspended. */
export function openOnboarding(step = 0): void {
  pageOnboarding().open(step);
}
