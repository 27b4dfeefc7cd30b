// The key binding editor's model: the three voice roles' keyboard bindings (a primary and at most
// one extra each), their defaults per keyboard side, what a recorded key sequence may become, the
// conflict rules over every keyboard entry and the list saved as input_bindings. No page here:
// the group renders from these values.
import { t } from '../../../../lib/i18n';
import { KEY_CODES, keyDisplayName } from '../../../../lib/keys';

export type VoiceRole = 'speak' | 'ask' | 'translate';
export type Scheme = 'left' | 'right';
export const VOICE_ROLES: readonly VoiceRole[] = ['speak', 'ask', 'translate'];

export interface Chord {
  primary: string;
  secondary: string | null;
}

// A stored binding as the record carries it; only keyboard inputs are read here, the rest are kept
// as they came.
export interface StoredBinding {
  input: { keyboard?: Chord } & Record<string, unknown>;
  role: string;
}

export type RoleBindings = Record<VoiceRole, Chord[]>;

const single = (primary: string): Chord => ({ primary, secondary: null });

const DEFAULTS: Record<Scheme, Record<VoiceRole, Chord>> = {
  right: { speak: single('right_alt'), ask: single('right_ctrl'), translate: { primary: 'right_ctrl', secondary: 'right_shift' } },
  left: { speak: single('left_alt'), ask: single('left_ctrl'), translate: { primary: 'left_ctrl', secondary: 'left_shift' } },
};
const UNDO_DEFAULT: Chord = { primary: 'right_ctrl', secondary: 'arrow_left' };

export function schemeOf(prefs: Record<string, unknown>): Scheme {
  return prefs.windows_keyboard_scheme === 'left' ? 'left' : 'right';
}

export function defaultChord(role: VoiceRole, scheme: Scheme): Chord {
  return { ...DEFAULTS[scheme][role] };
}

export function sameChord(a: Chord | undefined, b: Chord | undefined): boolean {
  return !!a && !!b && a.primary === b.primary && (a.secondary ?? null) === (b.secondary ?? null);
}

/** The stored list, or none when the record holds no list at all. */
export function storedBindings(prefs: Record<string, unknown>): StoredBinding[] | null {
  const record = prefs.input_bindings as { bindings?: unknown } | null | undefined;
  if (!record || !Array.isArray(record.bindings)) return null;
  return record.bindings as StoredBinding[];
}

function keyboardOf(binding: StoredBinding): Chord | null {
  const keyboard = binding?.input?.keyboard;
  if (!keyboard || typeof keyboard.primary !== 'string') return null;
  return { primary: keyboard.primary, secondary: typeof keyboard.secondary === 'string' ? keyboard.secondary : null };
}

/**
 * Every keyboard binding of each voice role, in list order (the home page shows them all); a role
 * without one gets its default, except ask, which may be switched off. No list at all: every
 * role its default.
 */
export function keyboardRoleBindings(prefs: Record<string, unknown>): RoleBindings {
  const scheme = schemeOf(prefs);
  const stored = storedBindings(prefs);
  const out: RoleBindings = { speak: [], ask: [], translate: [] };
  if (stored === null) {
    for (const role of VOICE_ROLES) out[role] = [defaultChord(role, scheme)];
    return out;
  }
  for (const binding of stored) {
    const chord = keyboardOf(binding);
    const role = binding?.role as VoiceRole;
    if (chord && VOICE_ROLES.includes(role)) out[role].push(chord);
  }
  if (out.speak.length === 0) out.speak = [defaultChord('speak', scheme)];
  if (out.translate.length === 0) out.translate = [defaultChord('translate', scheme)];
  return out;
}

/** Each voice role's keyboard bindings as the editor shows them: the first two. */
export function roleBindings(prefs: Record<string, unknown>): RoleBindings {
  const all = keyboardRoleBindings(prefs);
  return { speak: all.speak.slice(0, 2), ask: all.ask.slice(0, 2), translate: all.translate.slice(0, 2) };
}

/** Whether the role differs from its default (offering "restore"). */
export function differsFromDefault(list: readonly Chord[], role: VoiceRole, scheme: Scheme): boolean {
  return !(list.length === 1 && sameChord(list[0], defaultChord(role, scheme)));
}

export function chordLabel(chord: Chord | undefined | null): string {
  if (!chord) return t('settings.keys.key.none');
  const first = keyDisplayName(chord.primary);
  return chord.secondary ? `${first} + ${keyDisplayName(chord.secondary)}` : first;
}

// ---- what a recording may become ----

const NAME_OF_CODE: ReadonlyMap<string, string> = new Map([...KEY_CODES].map(([name, code]) => [code, name]));

export function keyNameOfCode(code: string): string | undefined {
  return NAME_OF_CODE.get(code);
}

const MODIFIERS = new Set(['left_alt', 'right_alt', 'left_ctrl', 'right_ctrl', 'left_shift', 'right_shift']);
const COMMANDS = new Set(['left_cmd', 'right_cmd']);
const CTRL_FORBIDDEN = new Set(['a', 'c', 'v', 'x', 'z', 's', 'escape', 'left_alt', 'right_alt']);
const ALT_FORBIDDEN = new Set(['tab', 'f4', 'space', 'escape']);

function singleKeyAllowed(name: string): boolean {
  return (
    MODIFIERS.has(name) ||
    name === 'caps_lock' ||
    /^f([1-9]|1[0-9]|2[0-4])$/.test(name) ||
    /^numpad([0-9]|_add|_subtract|_multiply|_divide|_decimal)$/.test(name)
  );
}

export type Refusal = 'KEYBINDING_NOT_ALLOWED' | 'KEYBINDING_SYSTEM_SHORTCUT' | 'KEYBINDING_COMBO_TOO_MANY' | 'KEYBINDING_COMBO_SHAPE';

export const REFUSAL_TEXT: Readonly<Record<Refusal, string>> = {
  KEYBINDING_NOT_ALLOWED: 'settings.keys.toast.notAllowed',
  KEYBINDING_SYSTEM_SHORTCUT: 'settings.keys.toast.forbiddenSystemShortcut',
  KEYBINDING_COMBO_TOO_MANY: 'settings.keys.toast.comboTooMany',
  KEYBINDING_COMBO_SHAPE: 'settings.keys.toast.comboShape',
};

export type Classified = { chord: Chord } | { refusal: Refusal };

/** A recording's key codes, in the order of their first press, as a binding or a refusal. */
export function classifyCodes(codes: readonly string[]): Classified {
  const names = codes.map(keyNameOfCode);
  if (names.length === 0 || names.some((n) => n === undefined)) return { refusal: 'KEYBINDING_NOT_ALLOWED' };
  const [first, second] = names as string[];
  if (names.length === 1) return singleKeyAllowed(first) ? { chord: single(first) } : { refusal: 'KEYBINDING_NOT_ALLOWED' };
  if (names.length > 2) return { refusal: 'KEYBINDING_COMBO_TOO_MANY' };
  if (!MODIFIERS.has(first) || COMMANDS.has(second)) return { refusal: 'KEYBINDING_COMBO_SHAPE' };
  const ctrl = first === 'left_ctrl' || first === 'right_ctrl';
  const alt = first === 'left_alt' || first === 'right_alt';
  if ((ctrl && CTRL_FORBIDDEN.has(second)) || (alt && ALT_FORBIDDEN.has(second))) {
    return { refusal: 'KEYBINDING_SYSTEM_SHORTCUT' };
  }
  return { chord: { primary: first, secondary: second } };
}

// ---- changes and their checks ----

export type Change =
  | { kind: 'set-primary'; chord: Chord }
  | { kind: 'set-extra'; chord: Chord }
  | { kind: 'delete-extra' }
  | { kind: 'delete-primary' }
  | { kind: 'restore' };

/** The role's list after a change. */
export function applyChange(list: readonly Chord[], change: Change, role: VoiceRole, scheme: Scheme): Chord[] {
  switch (change.kind) {
    case 'set-primary':
      return [change.chord, ...list.slice(1)];
    case 'set-extra':
      return [list[0] ?? defaultChord(role, scheme), change.chord];
    case 'delete-extra':
      return list.slice(0, 1);
    case 'delete-primary':
      return list.length > 1 ? list.slice(1, 2) : [...list];
    case 'restore':
      return [defaultChord(role, scheme)];
  }
}

/** The first keyboard binding of undo in the stored list, else its default. */
export function undoChord(stored: readonly StoredBinding[] | null): Chord {
  for (const binding of stored ?? []) {
    const chord = binding?.role === 'undo' ? keyboardOf(binding) : null;
    if (chord) return chord;
  }
  return { ...UNDO_DEFAULT };
}

export type Conflict =
  | { code: 'KEYBINDING_SAVE_ERROR'; text: string }
  | { code: 'KEYBINDING_COMBO_BUSY'; text: string };

/** The first conflict over speak 1 and 2, ask 1 and 2, translate 1 and 2 and undo, or none. */
export function findConflict(bindings: RoleBindings, undo: Chord): Conflict | null {
  const entries: Chord[] = [...bindings.speak, ...bindings.ask, ...bindings.translate, undo];
  const duplicate = (chord: Chord): Conflict => ({
    code: 'KEYBINDING_SAVE_ERROR',
    text: t('main.toast.hotkeyConflict', { key: chordLabel(chord) }),
  });
  for (let i = 0; i < entries.length; i++) {
    for (let j = i + 1; j < entries.length; j++) {
      if (sameChord(entries[i], entries[j])) return duplicate(entries[i]);
    }
  }
  for (const chord of entries) {
    if (chord.secondary && entries.some((e) => e.primary === chord.secondary)) {
      return { code: 'KEYBINDING_COMBO_BUSY', text: t('settings.keys.toast.comboKeyBusy', { keys: chordLabel(chord) }) };
    }
  }
  const [speak, ask] = [bindings.speak[0], bindings.ask[0]];
  if (speak && ask && !speak.secondary && !ask.secondary && speak.primary === ask.primary) return duplicate(speak);
  return null;
}

const keyboardBinding = (chord: Chord, role: string): StoredBinding => ({
  input: { keyboard: { primary: chord.primary, secondary: chord.secondary ?? null } },
  role,
});

/**
 * The list to save: the stored bindings that are not the keyboard bindings of speak, ask,
 * translate or undo, in stored order; then those three roles' keyboard bindings, primary first;
 * then undo's first keyboard binding (else its default).
 */
export function savedList(stored: readonly StoredBinding[] | null, bindings: RoleBindings): StoredBinding[] {
  const kept = (stored ?? []).filter(
    (b) => !keyboardOf(b) || !(VOICE_ROLES as readonly string[]).concat('undo').includes(b?.role),
  );
  const voice = VOICE_ROLES.flatMap((role) => bindings[role].slice(0, 2).map((chord) => keyboardBinding(chord, role)));
  return [...kept, ...voice, keyboardBinding(undoChord(stored), 'undo')];
}
