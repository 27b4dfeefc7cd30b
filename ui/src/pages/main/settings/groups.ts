// Every settings group of the command layer, in navigation order, with the catalogue keys of its
// title and description. Importing this module registers the groups built here and the keys
// group; the audio group registers itself from its own module. The shell's own pages (account,
// help, feedback, changelog) follow after a separator; help, feedback and changelog register from
// their modules imported here.
import type { SettingsGroupId } from './group-host';
import './settings.css';
import './keys/keys-group';
import './mouse-group';
import './hardware-group';
import './language-group';
import './behavior-group';
import './privacy-group';
import './models-group';
import './audio/audio-group';
import './help-group';
import './feedback-group';
import './changelog-group';

export interface SettingsGroupHead {
  id: SettingsGroupId;
  title: string;
  description?: string;
}

export const SETTINGS_GROUP_HEADS: readonly SettingsGroupHead[] = [
  { id: 'keys', title: 'settings.group.keys' },
  { id: 'mouse', title: 'settings.group.mouse', description: 'settings.head.mouseDesc' },
  { id: 'hardware', title: 'settings.group.externalHw' },
  { id: 'language', title: 'settings.language.label' },
  { id: 'audio', title: 'settings.group.audio', description: 'settings.head.audioDesc' },
  { id: 'behavior', title: 'settings.group.behavior' },
  { id: 'privacy', title: 'settings.group.privacy' },
  { id: 'models', title: 'settings.nav.models', description: 'models.pageDesc' },
];

export { fallbackPreferences, withPreferenceDefaults } from './preference-copy';
export { resetVoiceLanguage } from './language-group';
export { SAVING_SWITCHED, TEXTS_CLEARED, type SavingSwitched, type TextsCleared } from './privacy-group';
