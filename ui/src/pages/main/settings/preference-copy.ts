// The page's copy of the preferences when the record cannot be read, and the one default the
// views need when an older record lacks it.

/** The copy used when get_preferences fails at start. */
export function fallbackPreferences(): Record<string, unknown> {
  return {
    style_preference: 'standard',
    length_hint: 'normal',
    hotkey_main: 'ctrl+shift+space',
    mic_device_id: null,
    send_action_mode: 'enter',
    send_long_press_action: 'disabled',
    voice_trigger_mode: 'toggle',
  };
}

/** The record as the page keeps it: voice_trigger_mode is "toggle" when absent. */
export function withPreferenceDefaults(record: Record<string, unknown> | null | undefined): Record<string, unknown> {
  const copy = { ...(record ?? {}) };
  if (copy.voice_trigger_mode === undefined) copy.voice_trigger_mode = 'toggle';
  return copy;
}
