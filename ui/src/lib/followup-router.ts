// Voice bindings pressed while one of our own windows has the keyboard focus. The program's
// keyboard hook does not see those presses as triggers, so the page recognises them itself and
// asks the program to start, stop or cancel a follow-up capture.
//
// The router is a pure state machine: key events in, a decision out (swallow the event or not, and
// the capture commands to send). It knows only what it asked for itself; it is not told the
// program's task state, so a failed start must be reported back through commandFailed.

import { invoke, isInsideProgram } from './ipc';
import { isModifierCode, keyCode } from './keys';

export type Intent = 'speak' | 'ask' | 'translate';

export interface RouterBinding {
  /** One code, or a chord's first and second code. */
  codes: readonly string[];
  intent: Intent;
}

export interface RouterPrefs {
  speakCodes: readonly string[];
  askCodes: readonly string[];
  translateCodes: readonly string[];
  /** The bindings to route; when absent, one single-key binding per code of the three lists. */
  bindings?: readonly RouterBinding[];
  /** Toggle mode (press to start, press again to stop); false is hold mode. */
  toggle: boolean;
}

export interface FollowupCommand {
  action: 'start' | 'stop' | 'cancel';
  intent: Intent;
}

export interface Decision {
  preventDefault: boolean;
  commands: FollowupCommand[];
}

const INTENTS: readonly Intent[] = ['speak', 'ask', 'translate'];

export function defaultRouterPrefs(): RouterPrefs {
  return {
    speakCodes: ['AltRight'],
    askCodes: ['ControlRight'],
    translateCodes: [],
    bindings: [
      { codes: ['AltRight'], intent: 'speak' },
      { codes: ['ControlRight'], intent: 'ask' },
      { codes: ['ControlRight', 'ShiftRight'], intent: 'translate' },
    ],
    toggle: true,
  };
}

interface StoredChord {
  primary?: unknown;
  secondary?: unknown;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function keyboardChord(binding: Record<string, unknown>): StoredChord | null {
  const input = binding.input;
  if (!isRecord(input) || !isRecord(input.keyboard)) return null;
  return input.keyboard;
}

function hasSecondary(chord: StoredChord): boolean {
  return chord.secondary !== undefined && chord.secondary !== null;
}

/** The router's view of the stored preferences (the answer of get_preferences). */
export function routerPrefsFromPreferences(prefs: unknown): RouterPrefs {
  const defaults = defaultRouterPrefs();
  const p = isRecord(prefs) ? prefs : {};
  const toggle = p.voice_trigger_mode !== 'hold';
  const stored = isRecord(p.input_bindings) ? p.input_bindings.bindings : undefined;
  if (!Array.isArray(stored)) return { ...defaults, toggle };

  const list = stored.filter(isRecord);
  const bindings: RouterBinding[] = [];
  for (const b of list) {
    if (typeof b.role !== 'string' || !(INTENTS as readonly string[]).includes(b.role)) continue;
    const chord = keyboardChord(b);
    if (!chord || typeof chord.primary !== 'string') continue;
    const first = keyCode(chord.primary);
    if (first === undefined) continue;
    if (!hasSecondary(chord)) {
      bindings.push({ codes: [first], intent: b.role as Intent });
      continue;
    }
    const second = typeof chord.secondary === 'string' ? keyCode(chord.secondary) : undefined;
    if (second !== undefined) bindings.push({ codes: [first, second], intent: b.role as Intent });
  }

  // A role with no binding at all keeps its default keys; one whose bindings are all chords has none.
  const codesOf = (intent: Intent, fallback: readonly string[]): string[] => {
    if (!list.some((b) => b.role === intent)) return [...fallback];
    const singles = bindings.filter((b) => b.intent === intent && b.codes.length === 1).map((b) => b.codes[0]);
    return [...new Set(singles)];
  };

  return {
    speakCodes: codesOf('speak', defaults.speakCodes),
    askCodes: codesOf('ask', defaults.askCodes),
    translateCodes: codesOf('translate', defaults.translateCodes),
    bindings,
    toggle,
  };
}

interface ActiveBinding {
  binding: RouterBinding;
  /** A capture was started by this press. */
  started: boolean;
  /** Toggle mode on a key that may still become a chord: the press counts on release. */
  deferredToggle: boolean;
}

export class FollowupKeyRouter {
  private prefs: RouterPrefs;
  /** The bindings routed under prefs, derived whenever prefs change. */
  private bindings: readonly RouterBinding[] = [];
  private readonly held = new Set<string>();
  private primary: string | null = null;
  private active: ActiveBinding | null = null;
  private suppressedSecondary: string | null = null;
  private canceledUntilReleased = false;
  private capturing: Intent | null = null;

  constructor(
    prefs: RouterPrefs,
    private readonly ignoreModifierPrimaryBindings: boolean,
  ) {
    this.prefs = prefs;
    this.bindings = this.allBindings();
  }

  /** Replaces the preferences; keys already down keep their state. */
  setPrefs(prefs: RouterPrefs): void {
    this.prefs = prefs;
    this.bindings = this.allBindings();
  }

  onKeyDown(code: string, repeat: boolean): Decision {
    if (repeat || this.held.has(code)) {
      return this.decision(code === this.suppressedSecondary || this.isActiveSingleNonModifier(code), []);
    }
    this.held.add(code);
    if (this.canceledUntilReleased) return this.decision(false, []);

    const active = this.active;
    if (active && active.binding.codes.length === 2) {
      if (code === active.binding.codes[1]) return this.decision(true, []);
      return this.cancelForForeignKey();
    }
    if (active && active.binding.codes[0] !== code && !this.findCombo(active.binding.codes[0], code)) {
      return this.cancelForForeignKey();
    }

    if (this.primary !== null) {
      const combo = this.findCombo(this.primary, code);
      if (!combo) return this.cancelForForeignKey();
      const commands = active?.started ? this.cancelCapture() : [];
      commands.push(...this.press(combo, true));
      this.suppressedSecondary = code;
      return this.decision(true, commands);
    }

    if (this.held.size > 1) {
      this.canceledUntilReleased = true;
      return this.decision(false, []);
    }

    const single = this.findSingle(code);
    if (isModifierCode(code) && (single || this.startsCombo(code))) {
      this.primary = code;
      // Modifiers are never swallowed on press: the focused page may still need them.
      return this.decision(false, single ? this.press(single, true) : []);
    }

    if (single) return this.decision(true, this.press(single, false));
    return this.decision(false, []);
  }

  onKeyUp(code: string): Decision {
    this.held.delete(code);

    if (this.canceledUntilReleased) {
      const prevent = code === this.suppressedSecondary;
      if (prevent) this.suppressedSecondary = null;
      if (this.held.size === 0) this.canceledUntilReleased = false;
      return this.decision(prevent, []);
    }

    const active = this.active;
    if (active && active.binding.codes.includes(code)) {
      const prevent = code === this.suppressedSecondary || this.isSingleNonModifier(active.binding);
      let commands: FollowupCommand[] = [];
      if (active.deferredToggle) commands = this.routeDown(active.binding.intent);
      else if (active.started) commands = this.routeUp(active.binding.intent);
      if (this.suppressedSecondary === code) this.suppressedSecondary = null;
      this.active = null;
      this.primary = null;
      this.canceledUntilReleased = this.held.size > 0;
      return this.decision(prevent, commands);
    }

    if (this.primary === code) this.primary = null;
    return this.decision(false, []);
  }

  /** A key the page handles itself was pressed: whatever was being pressed is abandoned. */
  onForeignKeyDown(): Decision {
    return this.cancelForForeignKey();
  }

  /** The window lost the keyboard: key-ups will not come, and a running capture is stopped. */
  onBlur(): FollowupCommand[] {
    this.resetPhysical();
    return this.endCapture('stop');
  }

  /** A command was refused or failed; a failed start means no capture runs. */
  commandFailed(command: FollowupCommand): void {
    if (command.action === 'start' && this.capturing === command.intent) this.capturing = null;
  }

  /**
   * A binding's press: in toggle mode a key that may still become a chord (deferIfToggle) counts
   * on release; otherwise it routes now.
   */
  private press(binding: RouterBinding, deferIfToggle: boolean): FollowupCommand[] {
    if (deferIfToggle && this.prefs.toggle) {
      this.active = { binding, started: false, deferredToggle: true };
      return [];
    }
    const commands = this.routeDown(binding.intent);
    this.active = { binding, started: commands.some((c) => c.action === 'start'), deferredToggle: false };
    return commands;
  }

  private routeDown(intent: Intent): FollowupCommand[] {
    if (this.capturing === null) {
      this.capturing = intent;
      return [{ action: 'start', intent }];
    }
    if (this.prefs.toggle && this.capturing === intent) return this.endCapture('stop');
    return [];
  }

  private routeUp(intent: Intent): FollowupCommand[] {
    if (this.prefs.toggle || this.capturing !== intent) return [];
    return this.endCapture('stop');
  }

  private cancelCapture(): FollowupCommand[] {
    return this.endCapture('cancel');
  }

  /** Ends the capture believed running, if any, with one command. */
  private endCapture(action: 'stop' | 'cancel'): FollowupCommand[] {
    if (this.capturing === null) return [];
    const intent = this.capturing;
    this.capturing = null;
    return [{ action, intent }];
  }

  private cancelForForeignKey(): Decision {
    const commands = this.active?.started ? this.cancelCapture() : [];
    this.active = null;
    this.primary = null;
    this.suppressedSecondary = null;
    this.canceledUntilReleased = true;
    return this.decision(false, commands);
  }

  private resetPhysical(): void {
    this.held.clear();
    this.primary = null;
    this.active = null;
    this.suppressedSecondary = null;
    this.canceledUntilReleased = false;
  }

  private allBindings(): RouterBinding[] {
    const p = this.prefs;
    const all = p.bindings
      ? [...p.bindings]
      : [
          ...p.speakCodes.map((c): RouterBinding => ({ codes: [c], intent: 'speak' })),
          ...p.askCodes.map((c): RouterBinding => ({ codes: [c], intent: 'ask' })),
          ...p.translateCodes.map((c): RouterBinding => ({ codes: [c], intent: 'translate' })),
        ];
    return this.ignoreModifierPrimaryBindings ? all.filter((b) => !isModifierCode(b.codes[0])) : all;
  }

  private findSingle(code: string): RouterBinding | undefined {
    return this.bindings.find((b) => b.codes.length === 1 && b.codes[0] === code);
  }

  private findCombo(primary: string, code: string): RouterBinding | undefined {
    return this.bindings.find((b) => b.codes.length === 2 && b.codes[0] === primary && b.codes[1] === code);
  }

  private startsCombo(code: string): boolean {
    return this.bindings.some((b) => b.codes.length === 2 && b.codes[0] === code);
  }

  private isSingleNonModifier(binding: RouterBinding): boolean {
    return binding.codes.length === 1 && !isModifierCode(binding.codes[0]);
  }

  private isActiveSingleNonModifier(code: string): boolean {
    return this.active !== null && this.isSingleNonModifier(this.active.binding) && this.active.binding.codes[0] === code;
  }

  private decision(preventDefault: boolean, commands: FollowupCommand[]): Decision {
    return { preventDefault, commands };
  }
}

/** How often the installed router re-reads the stored bindings, at most. */
export const PREFS_REFRESH_MS = 5000;

export interface InstallOptions {
  /** The tag of the page's console lines, e.g. "main". */
  tag: string;
  target?: Window;
  now?: () => number;
}

/**
 * Routes the window's own key presses of non-modifier voice bindings to follow-up captures.
 * Does nothing outside the program. Returns the function that removes the listeners.
 */
export function installFollowupKeyRouter(options: InstallOptions): () => void {
  if (!isInsideProgram()) return () => {};
  const target = options.target ?? window;
  const now = options.now ?? (() => Date.now());
  const router = new FollowupKeyRouter(defaultRouterPrefs(), true);

  let lastRefresh = -Infinity;
  const refresh = () => {
    const at = now();
    if (at - lastRefresh < PREFS_REFRESH_MS) return;
    lastRefresh = at;
    invoke('get_preferences').then(
      (prefs) => router.setPrefs(routerPrefsFromPreferences(prefs)),
      () => {}, // the last preferences stay; the next keydown after the interval tries again
    );
  };

  const send = (commands: FollowupCommand[]) => {
    for (const command of commands) {
      invoke('agent_card_followup_capture', {
        start: command.action === 'start',
        cancel: command.action === 'cancel',
        intent: command.intent,
      }).catch((err: unknown) => {
        router.commandFailed(command);
        console.error(`[${options.tag}] followup ${command.intent} ${command.action} failed:`, err);
      });
    }
  };
  const apply = (event: KeyboardEvent, decision: Decision) => {
    if (decision.preventDefault) event.preventDefault();
    send(decision.commands);
  };

  const onKeyDown = (event: KeyboardEvent) => {
    refresh();
    apply(event, router.onKeyDown(event.code, event.repeat));
  };
  const onKeyUp = (event: KeyboardEvent) => apply(event, router.onKeyUp(event.code));
  const onBlur = () => send(router.onBlur());

  refresh();
  target.addEventListener('keydown', onKeyDown);
  target.addEventListener('keyup', onKeyUp);
  target.addEventListener('blur', onBlur);
  return () => {
    target.removeEventListener('keydown', onKeyDown);
    target.removeEventListener('keyup', onKeyUp);
    target.removeEventListener('blur', onBlur);
  };
}
