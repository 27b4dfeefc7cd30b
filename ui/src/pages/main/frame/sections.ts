// The main window's sections and settings groups, in the order they are shown, with the keys of
// their texts. Section "tasks" holds the dictionary.
import type { SettingsGroupId } from '../settings/group-host';

export interface Section {
  id: string;
  labelKey: string;
  icon: 'home' | 'list' | 'book' | 'gift';
}

export const SECTIONS: readonly Section[] = [
  { id: 'home', labelKey: 'tab.home', icon: 'home' },
  { id: 'history', labelKey: 'tab.history', icon: 'list' },
  { id: 'tasks', labelKey: 'settings.nav.dictionary', icon: 'book' },
  { id: 'plaza', labelKey: 'tab.plaza', icon: 'gift' },
];

export interface GroupEntry {
  id: SettingsGroupId;
  labelKey: string;
  /** Whether the page has a head (the label as title); the description under it, when given. */
  head: boolean;
  descKey?: string;
}

export const SETTINGS_GROUPS: readonly GroupEntry[] = [
  { id: 'keys', labelKey: 'settings.group.keys', head: true },
  { id: 'mouse', labelKey: 'settings.group.mouse', head: true, descKey: 'settings.head.mouseDesc' },
  { id: 'hardware', labelKey: 'settings.group.externalHw', head: true },
  { id: 'language', labelKey: 'settings.language.label', head: true },
  { id: 'audio', labelKey: 'settings.group.audio', head: true, descKey: 'settings.head.audioDesc' },
  { id: 'behavior', labelKey: 'settings.group.behavior', head: true },
  { id: 'privacy', labelKey: 'settings.group.privacy', head: true },
  { id: 'models', labelKey: 'settings.nav.models', head: true, descKey: 'models.pageDesc' },
  { id: 'account', labelKey: 'settings.nav.account', head: false },
  { id: 'help', labelKey: 'settings.nav.help', head: false },
  { id: 'feedback', labelKey: 'settings.nav.feedback', head: false },
  { id: 'changelog', labelKey: 'settings.nav.changelog', head: false },
];

/** "settings", and any id that is no group, stand for keys. */
export function normaliseGroup(id: unknown): SettingsGroupId {
  return SETTINGS_GROUPS.find((g) => g.id === id)?.id ?? 'keys';
}
