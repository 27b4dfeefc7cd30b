// The meeting point of the main window's frame and the settings groups: the frame's settings dialog
// hosts every group registered here, and hands each the page services it needs. The frame owns the
// dialog, navigation, preference copy and synchronisation; a group owns only its own contents.
import type { invoke, listen, emit, emitTo } from '../../../lib/ipc';

export type SettingsGroupId =
  | 'keys'
  | 'mouse'
  | 'hardware'
  | 'language'
  | 'audio'
  | 'behavior'
  | 'privacy'
  | 'models'
  | 'account'
  | 'help'
  | 'feedback'
  | 'changelog';

export type ToastLevel = 'error' | 'info' | 'success';

export interface ConfirmOptions {
  title: string;
  message: string;
  confirmLabel: string;
  cancelLabel?: string;
  // Styles the confirm button as dangerous.
  danger?: boolean;
}

// What the frame gives a group.
export interface SettingsGroupContext {
  invoke: typeof invoke;
  listen: typeof listen;
  emit: typeof emit;
  // To one window only (the behaviour group's sounds switch tells the capsule); without it a
  // group falls back to emit.
  emitTo?: typeof emitTo;
  showToast(code: string, message: string, level?: ToastLevel): void;
  confirmDialog(options: ConfirmOptions): Promise<boolean>;
  // The page's one copy of the preferences; a group writes a value into it after a successful change.
  preferences(): Record<string, unknown>;
  // This client's version: the program's, or the pages' own build version when the status was not read.
  appVersion(): string;
  // Runs `redraw` after a synchronisation pass that applied any of `keys`.
  onPreferencesSynced(keys: readonly string[], redraw: () => void): void;
  // Page-wide notices between views (for example the privacy group's "saving switched" and
  // "texts cleared", which the records view follows).
  notify(name: string, detail?: unknown): void;
  onNotice(name: string, hook: (detail?: unknown) => void): void;
}

// Names of the page-wide notices the frame follows or sends.
export const NOTICES = {
  // The privacy group's saving switch; detail { enabled, phase: 'flipped' | 'saved' | 'rolled-back' }.
  // On 'saved' the frame reads the newest history items and the recent results again.
  savingSwitched: 'saving switched',
  // The privacy group cleared the stored texts: no history item has a text any more.
  textsCleared: 'texts cleared',
  // The dialog read the launch-at-login state on opening; detail: the boolean.
  autostartRead: 'autostart_enabled_read',
  // A synchronisation pass read the microphones; detail: { deviceId, devices, line }.
  microphonesListed: 'microphones_listed',
} as const;

export interface SettingsGroup {
  id: SettingsGroupId;
  // Builds the group's contents into its container (once, when the dialog is first built).
  mount(container: HTMLElement, context: SettingsGroupContext): void;
  // Called each time the dialog shows this group.
  shown?(): void;
  // Called when the dialog closes (a key recording in progress ends here).
  closed?(): void;
}

const groups = new Map<SettingsGroupId, SettingsGroup>();

export function registerSettingsGroup(group: SettingsGroup): void {
  groups.set(group.id, group);
}

export function settingsGroup(id: SettingsGroupId): SettingsGroup | undefined {
  return groups.get(id);
}
