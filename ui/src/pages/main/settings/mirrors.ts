// The settings' local-storage mirrors: they give a switch its state when the preference record
// lacks the field, and keep the page-only values. A webview may refuse its storage (private mode,
// a broken profile): a read that cannot be made is the default, a write that cannot be made is
// dropped.

export const MIRROR = {
  mouseEnabled: 'voxella_mouse_enabled',
  externalHardwareEnabled: 'voxella_external_hardware_enabled',
  translationTarget: 'voxella_translation_target',
  translationSource: 'voxella_translation_source_language',
  translationDestination: 'voxella_translation_destination',
  autostart: 'voxella_autostart',
  interactionSounds: 'voxella_interaction_sounds_enabled',
  muteDuringRecording: 'voxella_mute_during_recording_enabled',
  saveHistoryText: 'voxella_save_history_text_enabled',
  historyTextRetention: 'voxella_history_text_retention',
  sendOnCompletion: 'voxella_send_on_completion',
} as const;

export type MirrorKey = (typeof MIRROR)[keyof typeof MIRROR];

export const MIRROR_DEFAULTS: Readonly<Record<MirrorKey, string>> = {
  voxella_mouse_enabled: '0',
  voxella_external_hardware_enabled: '0',
  voxella_translation_target: 'zh_to_en',
  voxella_translation_source_language: '',
  voxella_translation_destination: '',
  voxella_autostart: '1',
  voxella_interaction_sounds_enabled: '1',
  voxella_mute_during_recording_enabled: '0',
  voxella_save_history_text_enabled: '0',
  voxella_history_text_retention: '24h',
  voxella_send_on_completion: '0',
};

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readMirror(key: MirrorKey): string {
  try {
    return storage()?.getItem(key) ?? MIRROR_DEFAULTS[key];
  } catch {
    return MIRROR_DEFAULTS[key];
  }
}

export function writeMirror(key: MirrorKey, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // Dropped: the page goes on with its own state.
  }
}

export function readMirrorFlag(key: MirrorKey): boolean {
  return readMirror(key) === '1';
}

export function writeMirrorFlag(key: MirrorKey, on: boolean): void {
  writeMirror(key, on ? '1' : '0');
}

/** A switch's state: the record's boolean when it has one, else its mirror. */
export function flagFrom(preferences: Record<string, unknown>, key: string, mirror: MirrorKey): boolean {
  const value = preferences[key];
  return typeof value === 'boolean' ? value : readMirrorFlag(mirror);
}
