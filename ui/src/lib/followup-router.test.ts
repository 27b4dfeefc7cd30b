import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const ipc = vi.hoisted(() => ({ invoke: vi.fn(), inside: true }));
vi.mock('./ipc', () => ({ invoke: ipc.invoke, isInsideProgram: () => ipc.inside }));

import {
  FollowupKeyRouter,
  PREFS_REFRESH_MS,
  defaultRouterPrefs,
  installFollowupKeyRouter,
  routerPrefsFromPreferences,
  type Decision,
  type RouterPrefs,
} from './followup-router';

// Steps: "down X", "repeat X", "up X", "blur", "foreign", "fail start speak".
// Each step's outcome reads "prevent" or "pass", then the commands, e.g. "prevent start speak".
function run(router: FollowupKeyRouter, steps: string[]): string[] {
  const show = (d: Decision) =>
    [d.preventDefault ? 'prevent' : 'pass', ...d.commands.map((c) => `${c.action} ${c.intent}`)].join(' ');
  return steps.map((step) => {
    const [what, arg, intent] = step.split(' ');
    switch (what) {
      case 'down':
        return show(router.onKeyDown(arg, false));
      case 'repeat':
        return show(router.onKeyDown(arg, true));
      case 'up':
        return show(router.onKeyUp(arg));
      case 'foreign':
        return show(router.onForeignKeyDown());
      case 'blur':
        return ['blur', ...router.onBlur().map((c) => `${c.action} ${c.intent}`)].join(' ');
      case 'fail':
        router.commandFailed({ action: arg as 'start', intent: intent as 'speak' });
        return 'failed';
      default:
        throw new Error(step);
    }
  });
}

function prefs(bindings: Array<[string, string | null, string]>, mode = 'toggle'): RouterPrefs {
  return routerPrefsFromPreferences({
    voice_trigger_mode: mode,
    input_bindings: {
      bindings: bindings.map(([primary, secondary, role]) => ({ input: { keyboard: { primary, secondary } }, role })),
    },
  });
}

const F13_SPEAK = prefs([['f13', null, 'speak'], ['f14', null, 'ask']]);
const F13_SPEAK_HOLD = prefs([['f13', null, 'speak'], ['f14', null, 'ask']], 'hold');
const CHORDS = prefs([['right_alt', null, 'speak'], ['right_ctrl', null, 'ask'], ['right_ctrl', 'right_shift', 'translate']]);
const CHORDS_HOLD = prefs(
  [['right_alt', null, 'speak'], ['right_ctrl', null, 'ask'], ['right_ctrl', 'right_shift', 'translate']],
  'hold',
);

describe('FollowupKeyRouter', () => {
  it.each<[string, RouterPrefs, boolean, string[], string[]]>([
    [
      'ignores the default modifier bindings in the main window',
      defaultRouterPrefs(),
      true,
      ['down AltRight', 'up AltRight', 'down ControlRight', 'down ShiftRight', 'up ShiftRight', 'up ControlRight'],
      ['pass', 'pass', 'pass', 'pass', 'pass', 'pass'],
    ],
    [
      'toggles a single key: press starts, the next press stops',
      F13_SPEAK,
      true,
      ['down F13', 'repeat F13', 'up F13', 'down F13', 'up F13'],
      ['prevent start speak', 'prevent', 'prevent', 'prevent stop speak', 'prevent'],
    ],
    [
      'holds a single key: press starts, release stops',
      F13_SPEAK_HOLD,
      true,
      ['down F13', 'up F13'],
      ['prevent start speak', 'prevent stop speak'],
    ],
    [
      'sends nothing for another role while one is captured in toggle mode',
      F13_SPEAK,
      true,
      ['down F13', 'up F13', 'down F14', 'up F14', 'down F13'],
      ['prevent start speak', 'prevent', 'prevent', 'prevent', 'prevent stop speak'],
    ],
    [
      'cancels on a foreign key and ignores everything until all keys are up',
      F13_SPEAK_HOLD,
      true,
      ['down F13', 'down KeyA', 'down F14', 'up KeyA', 'up F14', 'up F13', 'down F13'],
      ['prevent start speak', 'pass cancel speak', 'pass', 'pass', 'pass', 'pass', 'prevent start speak'],
    ],
    [
      'stops on blur and forgets the keys held',
      F13_SPEAK,
      true,
      ['down F13', 'blur', 'down F13'],
      ['prevent start speak', 'blur stop speak', 'prevent start speak'],
    ],
    [
      'starts again after a failed start',
      F13_SPEAK,
      true,
      ['down F13', 'fail start speak', 'up F13', 'down F13'],
      ['prevent start speak', 'failed', 'prevent', 'prevent start speak'],
    ],
    [
      'ignores two keys pressed together before any binding',
      F13_SPEAK,
      true,
      ['down KeyA', 'down F13', 'up F13', 'up KeyA', 'down F13'],
      ['pass', 'pass', 'pass', 'pass', 'prevent start speak'],
    ],
    [
      'defers a modifier in toggle mode until release, so it can still become a chord',
      CHORDS,
      false,
      ['down AltRight', 'up AltRight', 'down AltRight', 'up AltRight'],
      ['pass', 'pass start speak', 'pass', 'pass stop speak'],
    ],
    [
      'turns a toggle chord into one start on release and swallows its second key',
      CHORDS,
      false,
      ['down ControlRight', 'down ShiftRight', 'repeat ShiftRight', 'up ShiftRight', 'up ControlRight'],
      ['pass', 'prevent', 'prevent', 'prevent start translate', 'pass'],
    ],
    [
      'replaces the started single by the chord in hold mode',
      CHORDS_HOLD,
      false,
      ['down ControlRight', 'down ShiftRight', 'up ShiftRight', 'up ControlRight'],
      ['pass start ask', 'prevent cancel ask start translate', 'prevent stop translate', 'pass'],
    ],
    [
      'releasing a chord first key first still swallows its second key',
      CHORDS_HOLD,
      false,
      ['down ControlRight', 'down ShiftRight', 'up ControlRight', 'up ShiftRight'],
      ['pass start ask', 'prevent cancel ask start translate', 'pass stop translate', 'prevent'],
    ],
    [
      'leaves an editing shortcut alone: Ctrl then a letter is no ask',
      CHORDS,
      false,
      ['down ControlRight', 'down KeyC', 'up KeyC', 'up ControlRight', 'down ControlRight', 'up ControlRight'],
      ['pass', 'pass', 'pass', 'pass', 'pass', 'pass start ask'],
    ],
    [
      'cancels a started capture for a key the page handles itself',
      F13_SPEAK_HOLD,
      true,
      ['down F13', 'foreign', 'up F13', 'down F13'],
      ['prevent start speak', 'pass cancel speak', 'pass', 'prevent start speak'],
    ],
  ])('%s', (_case, routerPrefs, ignoreModifiers, steps, outcomes) => {
    expect(run(new FollowupKeyRouter(routerPrefs, ignoreModifiers), steps)).toEqual(outcomes);
  });

  it('keeps the capture it started across new preferences', () => {
    const router = new FollowupKeyRouter(F13_SPEAK, true);
    router.onKeyDown('F13', false);
    router.onKeyUp('F13');
    router.setPrefs(prefs([['f13', null, 'speak']], 'hold'));
    expect(run(router, ['down F13', 'up F13'])).toEqual(['prevent', 'prevent']);
    expect(run(router, ['blur'])).toEqual(['blur stop speak']);
  });
});

describe('routerPrefsFromPreferences', () => {
  it.each<[string, unknown, Partial<RouterPrefs>]>([
    ['no preferences', null, defaultRouterPrefs()],
    ['no binding list, hold mode', { voice_trigger_mode: 'hold' }, { ...defaultRouterPrefs(), toggle: false }],
    ['a list that is no array', { input_bindings: { bindings: 'x' } }, defaultRouterPrefs()],
    [
      'roles missing from the list take their default codes',
      { input_bindings: { bindings: [{ input: { keyboard: { primary: 'f13', secondary: null } }, role: 'speak' }] } },
      {
        speakCodes: ['F13'],
        askCodes: ['ControlRight'],
        translateCodes: [],
        bindings: [{ codes: ['F13'], intent: 'speak' }],
        toggle: true,
      },
    ],
    [
      'chords, duplicates, unknown keys and other inputs',
      {
        voice_trigger_mode: 'toggle',
        input_bindings: {
          bindings: [
            { input: { keyboard: { primary: 'f13', secondary: null } }, role: 'speak' },
            { input: { keyboard: { primary: 'f13' } }, role: 'speak' },
            { input: { keyboard: { primary: 'right_ctrl', secondary: 'right_shift' } }, role: 'ask' },
            { input: { keyboard: { primary: 'right_ctrl', secondary: 'fn' } }, role: 'translate' },
            { input: { keyboard: { primary: 'fn', secondary: null } }, role: 'translate' },
            { input: { mouse: 'x_button1' }, role: 'translate' },
            { input: { keyboard: { primary: 'f15', secondary: null } }, role: 'undo' },
            'junk',
          ],
        },
      },
      {
        speakCodes: ['F13'],
        askCodes: [],
        translateCodes: [],
        bindings: [
          { codes: ['F13'], intent: 'speak' },
          { codes: ['F13'], intent: 'speak' },
          { codes: ['ControlRight', 'ShiftRight'], intent: 'ask' },
        ],
        toggle: true,
      },
    ],
  ])('%s', (_case, stored, expected) => {
    expect(routerPrefsFromPreferences(stored)).toEqual(expected);
  });
});

describe('installFollowupKeyRouter', () => {
  let clock = 0;
  let uninstall: () => void = () => {};
  let stored: unknown = null;

  beforeEach(() => {
    clock = 1_000_000;
    ipc.inside = true;
    stored = prefs([['f13', null, 'speak']]);
    ipc.invoke.mockReset();
    ipc.invoke.mockImplementation(async (cmd: string) => {
      if (cmd === 'get_preferences') return stored;
      return null;
    });
  });
  afterEach(() => {
    uninstall();
    vi.restoreAllMocks();
  });

  const key = (type: string, code: string) => {
    const event = new KeyboardEvent(type, { code, cancelable: true });
    window.dispatchEvent(event);
    return event.defaultPrevented;
  };
  const calls = (cmd: string) => ipc.invoke.mock.calls.filter(([c]) => c === cmd).map(([, args]) => args);
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  it('sends the captures of the stored bindings and swallows their keys', async () => {
    stored = {
      input_bindings: { bindings: [{ input: { keyboard: { primary: 'f13', secondary: null } }, role: 'speak' }] },
    };
    uninstall = installFollowupKeyRouter({ tag: 'main', now: () => clock });
    await settle();
    expect(key('keydown', 'F13')).toBe(true);
    expect(key('keyup', 'F13')).toBe(true);
    expect(key('keydown', 'KeyA')).toBe(false);
    key('keyup', 'KeyA');
    key('keydown', 'F13');
    window.dispatchEvent(new Event('blur'));
    expect(calls('agent_card_followup_capture')).toEqual([
      { start: true, cancel: false, intent: 'speak' },
      { start: false, cancel: false, intent: 'speak' },
    ]);
  });

  it('re-reads the preferences at most once per interval, on keydown', async () => {
    uninstall = installFollowupKeyRouter({ tag: 'main', now: () => clock });
    expect(calls('get_preferences')).toHaveLength(1);
    clock += PREFS_REFRESH_MS - 1;
    key('keydown', 'KeyB');
    key('keyup', 'KeyB');
    expect(calls('get_preferences')).toHaveLength(1);
    clock += 1;
    key('keyup', 'KeyB');
    expect(calls('get_preferences')).toHaveLength(1);
    key('keydown', 'KeyB');
    expect(calls('get_preferences')).toHaveLength(2);
  });

  it('logs a failed command and starts again on the next press', async () => {
    stored = {
      input_bindings: { bindings: [{ input: { keyboard: { primary: 'f13', secondary: null } }, role: 'speak' }] },
    };
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    ipc.invoke.mockImplementation(async (cmd: string) => {
      if (cmd === 'get_preferences') return stored;
      throw new Error('channel closed');
    });
    uninstall = installFollowupKeyRouter({ tag: 'main', now: () => clock });
    await settle();
    key('keydown', 'F13');
    key('keyup', 'F13');
    await settle();
    expect(error).toHaveBeenCalledWith('[main] followup speak start failed:', new Error('channel closed'));
    key('keydown', 'F13');
    expect(calls('agent_card_followup_capture').map((a) => (a as { start: boolean }).start)).toEqual([true, true]);
  });

  it('keeps the default bindings when the preferences cannot be read', async () => {
    ipc.invoke.mockRejectedValue(new Error('unknown command'));
    uninstall = installFollowupKeyRouter({ tag: 'main', now: () => clock });
    await settle();
    expect(key('keydown', 'AltRight')).toBe(false);
    key('keyup', 'AltRight');
    expect(calls('agent_card_followup_capture')).toEqual([]);
  });

  it('is not installed outside the program', () => {
    ipc.inside = false;
    uninstall = installFollowupKeyRouter({ tag: 'main', now: () => clock });
    key('keydown', 'F13');
    expect(ipc.invoke).not.toHaveBeenCalled();
  });
});
