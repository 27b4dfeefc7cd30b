// The tray popup's data rules: which actions a running task blocks, and the view model the page
// renders from the preferences, the application status and the input devices. The rules on
// languages and translation pairs are the shared ones of lib/languages.
import { t } from '../../lib/i18n';
import { keyDisplayName } from '../../lib/keys';
import {
  chineseAnnotation,
  effectiveTranslationPair,
  findLanguage,
  LANGUAGE_PREFIX,
  SAME_OUTPUT,
  TRANSLATION_STYLES,
  type TranslationPair,
} from '../../lib/languages';
import type { AudioInputDevice } from '../main/settings/audio/microphone-dialog';
import { storedBindings, type Chord, type Scheme, type VoiceRole, VOICE_ROLES } from '../main/settings/keys/model';

export type TrayAction = 'open' | 'microphone' | 'scheme' | 'translation' | 'settings' | 'update' | 'quit';

export const TRAY_ACTIONS: readonly TrayAction[] = ['open', 'microphone', 'scheme', 'translation', 'settings', 'update', 'quit'];

// Leaving the popup's own window is always possible; the quick settings wait for the task.
const ALWAYS_ENABLED: ReadonlySet<TrayAction> = new Set(['open', 'settings', 'quit']);

export function isTrayActionEnabled(action: TrayAction, busy: boolean): boolean {
  return !busy || ALWAYS_ENABLED.has(action);
}

/** The status fields the popup reads (get_app_status). */
export interface TrayStatus {
  current_state?: unknown;
  version?: unknown;
}

export type TrayMicrophone =
  | { kind: 'default'; deviceName: string | null }
  | { kind: 'selected'; deviceName: string }
  | { kind: 'unavailable' };

export interface TrayViewModel {
  busy: boolean;
  version: string;
  /** The trimmed mic_device_id; "" for the system default. */
  microphoneId: string;
  microphone: TrayMicrophone;
  scheme: Scheme;
  shortcuts: Record<VoiceRole, Chord[]>;
  translation: TranslationPair;
}

/** The name a device is shown by. */
export function deviceName(device: AudioInputDevice): string {
  return device.display_name || device.name;
}

function microphoneOf(id: string, devices: readonly AudioInputDevice[]): TrayMicrophone {
  if (id === '') {
    const fallback = devices.find((d) => d.is_default === true);
    return { kind: 'default', deviceName: fallback ? deviceName(fallback) : null };
  }
  const chosen = devices.find((d) => d.id === id);
  return chosen ? { kind: 'selected', deviceName: deviceName(chosen) } : { kind: 'unavailable' };
}

// Every keyboard binding of each voice role, in stored order; nothing stored shows as none.
function shortcutsOf(prefs: Record<string, unknown>): Record<VoiceRole, Chord[]> {
  const out: Record<VoiceRole, Chord[]> = { speak: [], ask: [], translate: [] };
  for (const binding of storedBindings(prefs) ?? []) {
    const keyboard = binding?.input?.keyboard;
    const role = binding?.role as VoiceRole;
    if (!VOICE_ROLES.includes(role) || !keyboard || typeof keyboard.primary !== 'string') continue;
    out[role].push({ primary: keyboard.primary, secondary: typeof keyboard.secondary === 'string' ? keyboard.secondary : null });
  }
  return out;
}

function record(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

export function buildTrayViewModel(
  preferences: unknown,
  status: TrayStatus | null,
  devices: readonly AudioInputDevice[],
): TrayViewModel {
  const prefs = record(preferences);
  const microphoneId = typeof prefs.mic_device_id === 'string' ? prefs.mic_device_id.trim() : '';
  return {
    busy: status?.current_state !== 'idle',
    version: typeof status?.version === 'string' ? status.version : '',
    microphoneId,
    microphone: microphoneOf(microphoneId, devices),
    scheme: prefs.windows_keyboard_scheme === 'left' ? 'left' : 'right',
    shortcuts: shortcutsOf(prefs),
    translation: effectiveTranslationPair(prefs),
  };
}

/** A role's bindings as one text: "primary" or "primary + secondary", joined by " / ". */
export function shortcutText(chords: readonly Chord[]): string {
  if (chords.length === 0) return t('tray.shortcutNone');
  return chords
    .map((c) => (c.secondary ? `${keyDisplayName(c.primary)} + ${keyDisplayName(c.secondary)}` : keyDisplayName(c.primary)))
    .join(' / ');
}

/** The microphone row's value. */
export function microphoneText(microphone: TrayMicrophone): string {
  switch (microphone.kind) {
    case 'selected':
      return microphone.deviceName;
    case 'unavailable':
      return t('tray.microphoneUnavailable');
    default:
      return microphone.deviceName === null ? t('tray.systemDefault') : `${t('tray.systemDefault')} · ${microphone.deviceName}`;
  }
}

/** A language's own name, with its Chinese name beside it in a Chinese interface. */
export function languageLabel(id: string, locale: string): string {
  const name = findLanguage(id)?.name ?? id;
  const annotation = chineseAnnotation(id, locale);
  return annotation === null ? name : `${name}（${annotation}）`;
}

/** An output as the main row names it. */
export function destinationLabel(destination: string, locale: string): string {
  if (destination === SAME_OUTPUT) return t('tray.translationSame');
  if (destination.startsWith(LANGUAGE_PREFIX)) return languageLabel(destination.slice(LANGUAGE_PREFIX.length), locale);
  const style = TRANSLATION_STYLES.find((s) => s.id === destination);
  return style ? t(style.mainLabel) : destination;
}

/** The translation row's value: input → output. */
export function translationText(pair: TranslationPair, locale: string): string {
  return `${languageLabel(pair.source, locale)} → ${destinationLabel(pair.destination, locale)}`;
}
