// What the home page shows, as values: the slogan from the speak key and the trigger mode, the
// keyboard picture with the bound keys lit, the legend's three items, the microphone check's
// level bars and the two statistics over the history list. The view draws these; nothing here
// touches the page.
import { t } from '../../../lib/i18n';
import { keyDisplayName } from '../../../lib/keys';
import type { HistoryListItem } from '../records/card-model';
import { keyboardRoleBindings, type Chord, type RoleBindings, type VoiceRole } from '../settings/keys/model';

export type { Chord, RoleBindings, VoiceRole };

/** The home page reads every keyboard binding of speak, ask and translate. */
export const homeBindings = (prefs: Record<string, unknown>): RoleBindings => keyboardRoleBindings(prefs);

// ---- slogan ----

export function sloganText(prefs: Record<string, unknown>, bindings: RoleBindings = homeBindings(prefs)): string {
  const speakKey = bindings.speak[0]?.primary;
  const key = keyDisplayName(speakKey ? speakKey : 'none');
  return t(prefs.voice_trigger_mode === 'hold' ? 'home.slogan.hold' : 'home.slogan.toggle', { key });
}

// ---- keyboard picture ----

/** A key of the picture, or a spacer (label null); the width is in key units. */
export interface KeyCell {
  label: string | null;
  width: number;
}

export interface KeyRow {
  cells: readonly KeyCell[];
  // The two bottom rows, where the bound keys usually are, are drawn more prominently.
  core: boolean;
}

const key = (label: string, width = 1): KeyCell => ({ label, width });
const gap = (width: number): KeyCell => ({ label: null, width });
const ones = (labels: string): KeyCell[] => labels.split(' ').map((l) => key(l));

export const KEYBOARD_ROWS: readonly KeyRow[] = [
  {
    core: false,
    cells: [
      key('Esc'), gap(0.6), ...ones('F1 F2 F3 F4'), gap(0.4), ...ones('F5 F6 F7 F8'), gap(0.4), ...ones('F9 F10 F11 F12'),
      gap(0.5), ...ones('PrtSc ScrLk Pause'),
    ],
  },
  { core: false, cells: [...ones('~ 1 2 3 4 5 6 7 8 9 0 - ='), key('Backspace', 2)] },
  { core: false, cells: [key('Tab', 1.5), ...ones('Q W E R T Y U I O P [ ]'), key('\\', 1.5)] },
  { core: false, cells: [key('Caps', 1.75), ...ones("A S D F G H J K L ; '"), key('Enter', 2.25)] },
  { core: true, cells: [key('Shift', 2.25), ...ones('Z X C V B N M , . /'), key('Shift R', 2.75), gap(1), key('↑')] },
  {
    core: true,
    cells: [
      key('Ctrl', 1.25), key('Win', 1.25), key('Alt', 1.25), key('Space', 6.25), key('Alt R', 1.25), key('Menu', 1.25),
      key('Fn', 1.25), key('Ctrl R', 1.25), gap(0.5), ...ones('← ↓ →'),
    ],
  },
];

const range = (count: number) => Array.from({ length: count }, (_, i) => i);

/** Key name → the picture's label; names not here (numpad, f13–f24, delete …) have no key on it. */
export const KEY_LABELS: ReadonlyMap<string, string> = new Map<string, string>([
  ['left_alt', 'Alt'],
  ['left_ctrl', 'Ctrl'],
  ['left_shift', 'Shift'],
  ['right_alt', 'Alt R'],
  ['right_ctrl', 'Ctrl R'],
  ['right_shift', 'Shift R'],
  ['caps_lock', 'Caps'],
  ['fn', 'Fn'],
  ['tab', 'Tab'],
  ['escape', 'Esc'],
  ['enter', 'Enter'],
  ['backspace', 'Backspace'],
  ['space', 'Space'],
  ['arrow_left', '←'],
  ['arrow_right', '→'],
  ['arrow_up', '↑'],
  ['arrow_down', '↓'],
  ...range(10).map((d): [string, string] => [`digit${d}`, String(d)]),
  ...'abcdefghijklmnopqrstuvwxyz'.split('').map((c): [string, string] => [c, c.toUpperCase()]),
  ...range(12).map((n): [string, string] => [`f${n + 1}`, `F${n + 1}`]),
]);

const ROLE_ORDER: readonly VoiceRole[] = ['speak', 'ask', 'translate'];

/** The lit keys: label → the role that reached it first (speak, then ask, then translate). */
export function keyHighlights(bindings: RoleBindings): Map<string, VoiceRole> {
  const lit = new Map<string, VoiceRole>();
  for (const role of ROLE_ORDER) {
    for (const chord of bindings[role]) {
      for (const name of [chord.primary, chord.secondary]) {
        const label = name ? KEY_LABELS.get(name) : undefined;
        if (label && !lit.has(label)) lit.set(label, role);
      }
    }
  }
  return lit;
}

// ---- legend ----

export interface LegendItem {
  role: VoiceRole;
  // Each binding as its caps (one, or two joined by "+"); an ask without binding has one "off" cap.
  chords: string[][];
  off: boolean;
  label: string;
  tag?: string;
}

const capsOf = (chord: Chord): string[] => (chord.secondary ? [chord.primary, chord.secondary] : [chord.primary]).map(keyDisplayName);

export function legendItems(bindings: RoleBindings): LegendItem[] {
  const askOff = bindings.ask.length === 0;
  return [
    { role: 'speak', chords: bindings.speak.map(capsOf), off: false, label: t('home.legendDictation'), tag: t('home.legendDictationTag') },
    { role: 'ask', chords: askOff ? [[t('home.legendAskOff')]] : bindings.ask.map(capsOf), off: askOff, label: t('home.legendAssistant') },
    { role: 'translate', chords: bindings.translate.map(capsOf), off: false, label: t('home.legendTranslate') },
  ];
}

// ---- microphone check ----

export const CHECK_DURATION_MS = 6000;
export const COUNTDOWN_EVERY_MS = 250;
export const CHECK_PEAK = 0.1;
export const RESULT_SHOWN_MS = 2000;
export const FAILURE_SHOWN_MS = 3000;
export const LEVEL_BARS = 12;
const BAR_REST = 0.14;

/** Each bar's opacity for a level in 0..1, three decimals; anything else counts as silence. */
export function barOpacities(level: number): string[] {
  const x = Number.isFinite(level) ? Math.min(1, Math.max(0, level)) : 0;
  return range(LEVEL_BARS).map((i) => Math.min(1, Math.max(BAR_REST, x * LEVEL_BARS - i)).toFixed(3));
}

/** The whole seconds left of a check `elapsedMs` old, never below 0. */
export function secondsLeft(elapsedMs: number): number {
  return Math.max(0, Math.ceil((CHECK_DURATION_MS - elapsedMs) / 1000));
}

// ---- statistics ----

export const TYPING_CHARS_PER_MIN = 60;
export const SPEAKING_CHARS_PER_MIN = 180;
export const STAT_FLASH_MS = 500;

export interface HomeStats {
  total: string;
  saved: string;
}

const counted = (item: HistoryListItem): number | null => {
  const chars = item.output_chars;
  return item.status === 'success' && typeof chars === 'number' && Number.isFinite(chars) && chars > 0 ? chars : null;
};

export function homeStats(items: readonly HistoryListItem[], format: (n: number) => string = (n) => n.toLocaleString()): HomeStats {
  let n = 0;
  let total = 0;
  for (const item of items) {
    const chars = counted(item);
    if (chars === null) continue;
    n += 1;
    total += chars;
  }
  const d = Math.max(0, total / TYPING_CHARS_PER_MIN - total / SPEAKING_CHARS_PER_MIN);
  const hours = Math.floor(d / 60);
  const minutes = Math.floor(d % 60);
  let saved: string;
  if (n === 0) saved = t('home.stats.savedZero');
  else if (hours > 0) saved = t('home.stats.savedHm', { hours, minutes });
  else if (minutes > 0) saved = t('home.stats.savedM', { minutes });
  else saved = t('home.stats.savedUnderMin');
  return { total: format(total), saved };
}
