// Which keys the onboarding listens to and which binding each step rehearses: the keyboard
// bindings of speak, translate and ask as the home page reads them (a role without one has its
// default, ask excepted: it may be switched off), as browser key codes. A key without a code (fn) is never watched and its binding never pressed.
import { isModifierCode, keyCode } from '../../../lib/keys';
import { keyboardRoleBindings, type Chord } from '../settings/keys/model';

export const STEP_COUNT = 5;
export type TriggerMode = 'hold' | 'toggle';

export function triggerMode(prefs: Record<string, unknown>): TriggerMode {
  return prefs.voice_trigger_mode === 'hold' ? 'hold' : 'toggle';
}

/** The binding step `step` rehearses; null on the welcome and privacy steps and for a switched-off ask. */
export function stepBinding(step: number, prefs: Record<string, unknown>): Chord | null {
  const bindings = keyboardRoleBindings(prefs);
  if (step === 1) return bindings.speak[0] ?? null;
  if (step === 2) return bindings.translate[0] ?? null;
  if (step === 3) return bindings.ask[0] ?? null;
  return null;
}

/** The codes of every key of every speak, ask and translate binding (each role's default included). */
export function watchedCodes(prefs: Record<string, unknown>): Set<string> {
  const bindings = keyboardRoleBindings(prefs);
  const chords = [...bindings.speak, ...bindings.ask, ...bindings.translate];
  const codes = new Set<string>();
  for (const chord of chords) {
    for (const name of [chord.primary, chord.secondary]) {
      const code = name ? keyCode(name) : undefined;
      if (code) codes.add(code);
    }
  }
  return codes;
}

/**
 * Whether the held keys press the binding: its primary is held, and its secondary is held too, is
 * a modifier (a chord's modifier may come second or be let go early), or there is none.
 */
export function bindingPressed(binding: Chord | null, held: ReadonlySet<string>): boolean {
  if (!binding) return false;
  const primary = keyCode(binding.primary);
  if (!primary || !held.has(primary)) return false;
  if (!binding.secondary) return true;
  const secondary = keyCode(binding.secondary);
  if (!secondary) return false;
  return held.has(secondary) || isModifierCode(secondary);
}
