import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setLocale, t } from '../../../lib/i18n';
import type { invoke as invokeFn, listen as listenFn } from '../../../lib/ipc';
import { deferred, type Deferred } from '../../../lib/testing/deferred';
import { bindingPressed, stepBinding, watchedCodes } from './bindings';
import { Onboarding, SUSPEND_FAILED_LINE, type DemoPhase } from './controller';
import { startMainWindowGate, type GateDeps } from './gate';
import { demoMarkup } from './markup';
import { LISTEN_FAILED_LINE, START_FAILED_LINE } from './probe';
import { barHeights, Wave, WAVE_BARS } from './wave';

type Handler = (e: { event: string; payload: unknown; source: null }) => void;

// The program as the onboarding sees it: commands logged in order, answers failed or held on demand.
class FakeProgram {
  calls: Array<{ cmd: string; args?: unknown }> = [];
  prefs: Record<string, unknown> = {};
  failing = new Set<string>();
  held = new Map<string, Deferred<unknown>>();
  listenFails = false;
  handler: Handler | null = null;
  nextProbe = 1;

  hold(cmd: string): Deferred<unknown> {
    const d = deferred<unknown>();
    this.held.set(cmd, d);
    return d;
  }

  invoke = (async (cmd: string, args?: unknown) => {
    this.calls.push({ cmd, args });
    const held = this.held.get(cmd);
    if (held) {
      this.held.delete(cmd);
      return held.promise;
    }
    if (this.failing.has(cmd)) throw new Error(`${cmd} failed`);
    if (cmd === 'get_preferences') return { ...this.prefs };
    if (cmd === 'start_microphone_level_probe') return this.nextProbe++;
    return null;
  }) as typeof invokeFn;

  listen = (async (_event: string, handler: Handler) => {
    if (this.listenFails) throw new Error('bridge closed');
    this.handler = handler;
    return () => {
      if (this.handler === handler) this.handler = null;
    };
  }) as unknown as typeof listenFn;

  level(probe_id: number, level: number, peak: number): void {
    this.handler?.({ event: 'microphone_probe_level', payload: { probe_id, level, peak }, source: null });
  }

  names(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  count(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }
}

const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};
const $ = (selector: string) => document.querySelector<HTMLElement>(selector)!;
const kb = (role: string, primary: string, secondary: string | null = null) => ({ role, input: { keyboard: { primary, secondary } } });
const bindingList = (...bindings: unknown[]) => ({ input_bindings: { bindings } });
const DEFAULT_LIST = bindingList(kb('speak', 'right_alt'), kb('ask', 'right_ctrl'), kb('translate', 'right_ctrl', 'right_shift'));

// Frames that run only when a test steps them.
class Frames {
  pending = new Map<number, () => void>();
  next = 1;
  request = (callback: (now: number) => void): number => {
    const id = this.next++;
    this.pending.set(id, () => callback(0));
    return id;
  };
  cancel = (id: number): void => void this.pending.delete(id);
  step(): void {
    const due = [...this.pending.values()];
    this.pending.clear();
    for (const run of due) run();
  }
}

let program: FakeProgram;
let reloads: number;
let picker: number;
let homeChecksFinished: number;
let frames: Frames;
let reducedMotion: boolean;
// Every instance a test made: closed after it, so no key handler outlives its test.
const made: Onboarding[] = [];

function make(): Onboarding {
  const onboarding = new Onboarding({
    doc: document,
    invoke: program.invoke,
    listen: program.listen,
    preferences: () => program.prefs,
    openMicrophonePicker: () => void (picker += 1),
    finishHomeMicCheck: () => void (homeChecksFinished += 1),
    reloadIfLocaleChanged: () => void (reloads += 1),
    wave: { frames, now: () => Date.now(), reducedMotion: () => reducedMotion },
  });
  made.push(onboarding);
  return onboarding;
}

async function opened(step = 0): Promise<Onboarding> {
  const onboarding = make();
  onboarding.open(step);
  await settle();
  return onboarding;
}

function key(type: 'keydown' | 'keyup', code: string, repeat = false): KeyboardEvent {
  const e = new KeyboardEvent(type, { code, repeat, bubbles: true, cancelable: true });
  document.body.dispatchEvent(e);
  return e;
}

beforeEach(async () => {
  await setLocale('zh-CN');
  document.body.innerHTML = '<div id="onboarding-overlay" class="overlay" hidden></div>';
  program = new FakeProgram();
  reloads = 0;
  picker = 0;
  homeChecksFinished = 0;
  frames = new Frames();
  reducedMotion = false;
});

afterEach(() => {
  for (const onboarding of made.splice(0)) onboarding.finish();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('demo markup', () => {
  it.each([
    ['plain text is escaped', 'a <b>bold</b> & "q"', 'a &lt;b&gt;bold&lt;/b&gt; &amp; &quot;q&quot;'],
    ['a dropped part', 'x[[-uh ]]y', 'x<span class="ob-mark ob-drop">uh </span>y'],
    ['an added part', 'end[[+.]]', 'end<span class="ob-mark ob-add">.</span>'],
    [
      'a swapped word',
      'at [[~three|four]]',
      'at <span class="ob-mark ob-swap"><span class="ob-old">three</span><span class="ob-new">four</span></span>',
    ],
    ['marks hold escaped text', '[[-<i>]]', '<span class="ob-mark ob-drop">&lt;i&gt;</span>'],
    ['an unterminated mark stays text', 'a[[-b', 'a[[-b'],
    ['an unterminated mark before a good one stays text', '[[-a [[+b]]', '<span class="ob-mark ob-drop">a [[+b</span>'],
    ['a swap without its bar stays text', '[[~ab]] c', '[[~ab]] c'],
    ['an unknown mark stays text, the next one works', '[[?x]][[+y]]', '[[?x]]<span class="ob-mark ob-add">y</span>'],
    ['an empty mark body', '[[+]]', '<span class="ob-mark ob-add"></span>'],
  ])('%s', (_, text, markup) => {
    expect(demoMarkup(text).markup).toBe(markup);
  });

  it('turns the catalogue demo into three drops, a swap and an add in both languages', async () => {
    for (const locale of ['zh-CN', 'en-US']) {
      await setLocale(locale);
      const host = document.createElement('div');
      host.innerHTML = demoMarkup(t('onboarding.dict.raw')).markup;
      expect([...host.querySelectorAll('.ob-mark')].map((m) => m.className.replace('ob-mark ', ''))).toEqual(['ob-drop', 'ob-swap', 'ob-drop', 'ob-add']);
      expect(host.textContent).not.toContain('[[');
    }
  });
});

describe('wave', () => {
  it('follows the bar formulas at height 96 with the default rest', () => {
    const heights = (t: number) => [0, 11, 22].map((d) => barHeights(t, 1, 0.0625, 96)[d]);
    expect(heights(0)).toEqual([34, 11, 36]);
    expect(heights(575)).toEqual([37, 66, 28]);
    // Silence: every bar at rest, 6 px.
    expect(new Set(barHeights(300, 0, 0.0625, 96))).toEqual(new Set([6]));
  });

  function attached(): { wave: Wave; bars: () => string[] } {
    const host = document.createElement('div');
    document.body.append(host);
    const wave = new Wave({ frames, now: () => 0, reducedMotion: () => reducedMotion });
    wave.attach(host);
    return { wave, bars: () => [...host.children].map((b) => (b as HTMLElement).style.height) };
  }

  it('rises quickly, falls slowly, ignores levels while not live and rests below 0.01', () => {
    const { wave, bars } = attached();
    expect(bars()).toEqual(Array(WAVE_BARS).fill('6px'));
    wave.setLevel(1);
    expect(frames.pending.size).toBe(0);
    wave.setLive(true);
    wave.setLevel(5); // clamped to 1
    frames.step();
    // One rise step: amplitude 0.34.
    expect(bars()[11]).toBe(`${barHeights(0, 0.34, 0.0625, 96)[11]}px`);
    wave.setLive(false);
    frames.step();
    // One fall step: 0.34 − 0.34 × 0.12.
    expect(bars()[11]).toBe(`${barHeights(0, 0.34 * 0.88, 0.0625, 96)[11]}px`);
    let steps = 0;
    while (frames.pending.size > 0 && steps < 100) {
      frames.step();
      steps += 1;
    }
    // 0.2992 × 0.88^n < 0.01 first at n = 27.
    expect(steps).toBe(27);
    expect(bars()).toEqual(Array(WAVE_BARS).fill('6px'));
  });

  it('with reduced motion stands at 0.42 of the height while live and at rest otherwise', () => {
    reducedMotion = true;
    const { wave, bars } = attached();
    wave.setLive(true);
    wave.setLevel(0.9);
    expect(bars()).toEqual(Array(WAVE_BARS).fill('40px'));
    expect(frames.pending.size).toBe(0);
    wave.setLive(false);
    expect(bars()).toEqual(Array(WAVE_BARS).fill('6px'));
  });
});

describe('bindings', () => {
  const chord = (primary: string, secondary: string | null = null) => ({ primary, secondary });
  it.each([
    ['a single key held', chord('right_alt'), ['AltRight'], true],
    ['a single key not held', chord('right_alt'), ['ControlRight'], false],
    ['a chord with its modifier second, primary alone', chord('right_ctrl', 'right_shift'), ['ControlRight'], true],
    ['a chord, its modifier alone', chord('right_ctrl', 'right_shift'), ['ShiftRight'], false],
    ['a chord with a plain second key, primary alone', chord('right_ctrl', 'space'), ['ControlRight'], false],
    ['a chord with a plain second key, both', chord('right_ctrl', 'space'), ['ControlRight', 'Space'], true],
    ['fn has no code', chord('fn'), ['AltRight'], false],
    ['a second key without a code', chord('right_ctrl', 'fn'), ['ControlRight'], false],
  ])('%s', (_, binding, held, pressed) => {
    expect(bindingPressed(binding, new Set(held))).toBe(pressed);
  });

  it('watches every bound key with a code, and gives each step its binding', () => {
    const prefs = bindingList(kb('speak', 'fn'), kb('speak', 'f8'), kb('translate', 'left_ctrl', 'left_shift'));
    expect([...watchedCodes(prefs)].sort()).toEqual(['ControlLeft', 'F8', 'ShiftLeft']);
    expect([0, 1, 2, 3, 4].map((s) => stepBinding(s, prefs))).toEqual([null, chord('fn'), chord('left_ctrl', 'left_shift'), null, null]);
    // No list at all: every role its default, on the chosen side.
    expect([1, 2, 3].map((s) => stepBinding(s, { windows_keyboard_scheme: 'left' }))).toEqual([
      chord('left_alt'),
      chord('left_ctrl', 'left_shift'),
      chord('left_ctrl'),
    ]);
  });
});

describe('steps', () => {
  it('draws each step with its label, dots and buttons, keeping the foot', async () => {
    const onboarding = await opened();
    const next = $('[data-ob-next]');
    const rows: Array<[string, boolean, string, boolean, string]> = [];
    for (let step = 0; step < 5; step++) {
      onboarding.goTo(step);
      rows.push([
        $('[data-ob-step-label]').textContent!,
        $('[data-ob-back]').hidden,
        $('[data-ob-aux]').hidden ? '' : $('[data-ob-aux]').textContent!,
        $('.ob-dot.active') === document.querySelectorAll('.ob-dot')[step],
        $('[data-ob-next]').textContent!,
      ]);
      expect($('.ob-scene').dataset.step).toBe(String(step));
    }
    expect(rows).toEqual([
      ['第 1 步 · 共 5 步', true, '换一支麦克风', true, '下一步'],
      ['第 2 步 · 共 5 步', false, '播放一遍', true, '下一步'],
      ['第 3 步 · 共 5 步', false, '播放一遍', true, '下一步'],
      ['第 4 步 · 共 5 步', false, '播放一遍', true, '下一步'],
      ['第 5 步 · 共 5 步', false, '', true, '开始使用'],
    ]);
    expect($('[data-ob-next]')).toBe(next);
    onboarding.goTo(9);
    expect(onboarding.currentStep).toBe(4);
    onboarding.goTo(-3);
    expect(onboarding.currentStep).toBe(0);
  });

  it('walks by next and back, opens the picker on the welcome step and scrolls each scene to the top', async () => {
    const onboarding = await opened();
    $('[data-ob-aux]').click();
    expect(picker).toBe(1);
    $('[data-ob-stage]').scrollTop = 120;
    $('[data-ob-next]').click();
    expect(onboarding.currentStep).toBe(1);
    expect($('[data-ob-stage]').scrollTop).toBe(0);
    $('[data-ob-next]').click();
    $('[data-ob-back]').click();
    expect(onboarding.currentStep).toBe(1);
    expect(picker).toBe(1);
  });

  it.each([
    ['zh-CN', 'toggle', '按一下 [右 Alt] 开始，照着念，念完再按一下'],
    ['zh-CN', 'hold', '按住 [右 Alt]，照着念'],
    ['en-US', 'hold', 'Hold [Right Alt] and read this aloud'],
  ])('puts the key caps into the %s %s cue', async (locale, mode, cue) => {
    await setLocale(locale);
    program.prefs = { voice_trigger_mode: mode };
    await opened(1);
    const line = $('[data-ob-cue]').cloneNode(true) as HTMLElement;
    for (const cap of line.querySelectorAll('.ob-caps')) cap.replaceWith(`[${cap.textContent}]`);
    expect(line.textContent).toBe(cue);
  });

  it('shows the translate chord as two caps and a switched-off ask as the none cap', async () => {
    program.prefs = bindingList(kb('speak', 'right_alt'), kb('translate', 'right_ctrl', 'right_shift'));
    const onboarding = await opened(2);
    expect([...document.querySelectorAll('[data-ob-cue] .ob-caps')].map((c) => c.textContent)).toEqual(['右 Ctrl+右 Shift']);
    onboarding.goTo(3);
    expect($('[data-ob-cue] .ob-caps').textContent).toBe('无');
    await setLocale('en-US');
    onboarding.goTo(3);
    expect($('[data-ob-cue] .ob-caps').textContent).toBe('None');
  });

  it('writes every catalogue text as text', async () => {
    const onboarding = await opened();
    for (let step = 0; step < 5; step++) {
      onboarding.goTo(step);
      expect($('#onboarding-overlay').innerHTML).not.toMatch(/<script|onerror|\{key\}|\{n\}/);
    }
  });
});

describe('key rehearsal', () => {
  type Act = 'click' | 'replay' | `down ${string}` | `repeat ${string}` | `up ${string}` | `wait ${number}` | `is ${DemoPhase}`;
  interface Case {
    name: string;
    mode: 'hold' | 'toggle';
    step: number;
    prefs?: Record<string, unknown>;
    acts: Act[];
  }
  const cases: Case[] = [
    { name: 'speak before the field click does nothing', mode: 'toggle', step: 1, acts: ['down AltRight', 'is focus', 'up AltRight', 'click', 'is ready'] },
    { name: 'hold: speak before the field click does nothing', mode: 'hold', step: 1, acts: ['down AltRight', 'up AltRight', 'is focus'] },
    { name: 'speak after the field click listens', mode: 'toggle', step: 1, acts: ['click', 'down AltRight', 'is listening', 'up AltRight', 'is listening'] },
    {
      name: 'the second press stops, and the phases follow',
      mode: 'toggle',
      step: 1,
      acts: ['click', 'down AltRight', 'up AltRight', 'wait 1000', 'down AltRight', 'is processing', 'wait 420', 'is raw', 'wait 900', 'is clean', 'wait 780', 'is explain'],
    },
    {
      name: 'auto-repeat of the held key does not toggle',
      mode: 'toggle',
      step: 1,
      acts: ['click', 'down AltRight', 'wait 1000', 'repeat AltRight', 'repeat AltRight', 'is listening', 'up AltRight', 'down AltRight', 'is processing'],
    },
    {
      name: 'a second press before 900 ms waits for it',
      mode: 'toggle',
      step: 1,
      acts: ['click', 'down AltRight', 'up AltRight', 'wait 300', 'down AltRight', 'wait 599', 'is listening', 'wait 1', 'is processing'],
    },
    {
      name: 'hold: released at 500 ms keeps listening until 900, then processing, raw +420, clean +900, explain +780',
      mode: 'hold',
      step: 1,
      acts: ['click', 'down AltRight', 'wait 500', 'up AltRight', 'wait 399', 'is listening', 'wait 1', 'is processing', 'wait 419', 'is processing', 'wait 1', 'is raw', 'wait 899', 'is raw', 'wait 1', 'is clean', 'wait 779', 'is clean', 'wait 1', 'is explain'],
    },
    { name: 'hold: after explain a press starts nothing', mode: 'hold', step: 1, acts: ['click', 'down AltRight', 'wait 1000', 'up AltRight', 'wait 2100', 'is explain', 'down AltRight', 'is explain'] },
    { name: 'right Ctrl alone presses the default translate chord', mode: 'toggle', step: 2, acts: ['click', 'down ControlRight', 'is listening'] },
    { name: 'hold: right Ctrl alone presses the default translate chord', mode: 'hold', step: 2, acts: ['click', 'down ControlRight', 'is listening'] },
    { name: 'right Shift alone or the speak key do not translate', mode: 'hold', step: 2, acts: ['click', 'down ShiftRight', 'down AltRight', 'is ready'] },
    {
      name: 'hold: the chord stops when its primary goes, not when its modifier does',
      mode: 'hold',
      step: 2,
      acts: ['click', 'down ControlRight', 'down ShiftRight', 'wait 1000', 'up ShiftRight', 'is listening', 'up ControlRight', 'is processing'],
    },
    { name: 'the ask step starts ready and listens to its key', mode: 'toggle', step: 3, acts: ['is ready', 'down ControlRight', 'is listening'] },
    {
      name: 'the ask step without an ask binding: no key starts it, replay still plays',
      mode: 'toggle',
      step: 3,
      prefs: bindingList(kb('speak', 'right_alt'), kb('translate', 'right_ctrl', 'right_shift')),
      acts: ['down ControlRight', 'up ControlRight', 'down AltRight', 'is ready', 'replay', 'wait 259', 'is ready', 'wait 1', 'is listening', 'wait 2699', 'is listening', 'wait 1', 'is processing'],
    },
    { name: 'replay works before the field click', mode: 'hold', step: 1, acts: ['is focus', 'replay', 'wait 260', 'is listening', 'wait 2700', 'is processing', 'wait 2100', 'is explain', 'replay', 'is ready'] },
    { name: 'a key during replay in hold mode starts nothing new', mode: 'hold', step: 1, acts: ['replay', 'wait 260', 'down AltRight', 'is listening', 'wait 2700', 'is processing'] },
  ];

  it.each(cases)('$name', async ({ mode, step, prefs, acts }) => {
    vi.useFakeTimers();
    program.prefs = { ...(prefs ?? DEFAULT_LIST), voice_trigger_mode: mode };
    const onboarding = await opened(step);
    for (const act of acts) {
      const [verb, arg] = act.split(' ');
      if (verb === 'click') $('[data-action="onboarding-focus-field"]').click();
      else if (verb === 'replay') $('[data-ob-aux]').click();
      else if (verb === 'down') key('keydown', arg);
      else if (verb === 'repeat') key('keydown', arg, true);
      else if (verb === 'up') key('keyup', arg);
      else if (verb === 'wait') await vi.advanceTimersByTimeAsync(Number(arg));
      else expect({ act, phase: onboarding.phase }).toEqual({ act, phase: arg });
    }
  });

  it('writes the phase and its status on the scene and presses the caps while listening in hold mode', async () => {
    vi.useFakeTimers();
    program.prefs = { voice_trigger_mode: 'hold' };
    await opened(1);
    const look = () => [$('.ob-scene').dataset.phase, $('[data-ob-status]').textContent, $('[data-ob-cue] .ob-cap').classList.contains('pressed')];
    expect(look()).toEqual(['focus', '先把光标放进输入框', false]);
    $('[data-action="onboarding-focus-field"]').click();
    expect(look()).toEqual(['ready', '等你按下说话键', false]);
    key('keydown', 'AltRight');
    expect(look()).toEqual(['listening', '在听你说……', true]);
    await vi.advanceTimersByTimeAsync(1000);
    key('keyup', 'AltRight');
    expect(look()).toEqual(['processing', '整理中', false]);
    await vi.advanceTimersByTimeAsync(420);
    expect(look()).toEqual(['raw', '整理中', false]);
    await vi.advanceTimersByTimeAsync(900);
    expect(look()).toEqual(['clean', '成稿', false]);
  });

  it('flashes the caps for 170 ms on each toggle press', async () => {
    vi.useFakeTimers();
    await opened(1);
    $('[data-action="onboarding-focus-field"]').click();
    key('keydown', 'AltRight');
    const cap = $('[data-ob-cue] .ob-cap');
    expect(cap.classList.contains('flash')).toBe(true);
    await vi.advanceTimersByTimeAsync(169);
    expect(cap.classList.contains('flash')).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(cap.classList.contains('flash')).toBe(false);
  });

  it('keeps watched keys from the page while open, and leaves every other key alone', async () => {
    const seen: string[] = [];
    const page = (e: KeyboardEvent) => void seen.push(e.code);
    document.addEventListener('keydown', page);
    const onboarding = await opened(0);
    expect(program.names().slice(0, 1)).toEqual(['suspend_hotkeys']);
    expect(key('keydown', 'AltRight').defaultPrevented).toBe(true);
    expect(key('keyup', 'ShiftRight').defaultPrevented).toBe(true);
    expect(key('keydown', 'KeyQ').defaultPrevented).toBe(false);
    expect(seen).toEqual(['KeyQ']);
    onboarding.finish();
    await settle();
    expect(program.count('resume_hotkeys')).toBe(1);
    expect(key('keydown', 'AltRight').defaultPrevented).toBe(false);
    expect(seen).toEqual(['KeyQ', 'AltRight']);
    document.removeEventListener('keydown', page);
  });

  it('captures nothing when suspend_hotkeys fails, but the buttons, replay and the resume still work', async () => {
    vi.useFakeTimers();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    program.failing.add('suspend_hotkeys');
    const onboarding = await opened(1);
    expect(warn).toHaveBeenCalledWith(SUSPEND_FAILED_LINE);
    $('[data-action="onboarding-focus-field"]').click();
    expect(key('keydown', 'AltRight').defaultPrevented).toBe(false);
    expect(onboarding.phase).toBe('ready');
    $('[data-ob-aux]').click();
    await vi.advanceTimersByTimeAsync(260);
    expect(onboarding.phase).toBe('listening');
    $('[data-ob-skip]').click();
    await settle();
    expect(program.count('resume_hotkeys')).toBe(1);
  });

  it('installs no handlers when closed before suspend_hotkeys answered', async () => {
    const suspend = program.hold('suspend_hotkeys');
    const onboarding = make();
    onboarding.open(1);
    onboarding.finish();
    suspend.resolve(null);
    await settle();
    expect(key('keydown', 'AltRight').defaultPrevented).toBe(false);
    expect(program.names().filter((n) => n.endsWith('_hotkeys'))).toEqual(['suspend_hotkeys', 'resume_hotkeys']);
  });
});

describe('microphone probe', () => {
  const status = () => $('[data-ob-mic-status]').textContent;

  it('probes the chosen device on the welcome step: silent after 4 s, active on a peak of 0.1', async () => {
    vi.useFakeTimers();
    program.prefs = { mic_device_id: 'usb-1' };
    const onboarding = await opened(0);
    expect(homeChecksFinished).toBe(1);
    expect(program.calls.find((c) => c.cmd === 'start_microphone_level_probe')?.args).toEqual({ deviceId: 'usb-1' });
    expect(status()).toBe('正在检测…');
    await vi.advanceTimersByTimeAsync(3999);
    expect(status()).toBe('正在检测…');
    await vi.advanceTimersByTimeAsync(1);
    expect(status()).toBe('没听到声音，说句话试试');
    program.level(2, 0.5, 0.5); // another probe's event
    program.level(1, 0.2, 0.09);
    expect(status()).toBe('没听到声音，说句话试试');
    program.level(1, 0.2, 0.1);
    expect(status()).toBe('检测到声音');
    onboarding.goTo(1);
    expect(program.count('stop_microphone_level_probe')).toBe(1);
    expect(program.handler).toBeNull();
  });

  it('becomes active before the silence and stays active', async () => {
    vi.useFakeTimers();
    await opened(0);
    expect(program.calls.find((c) => c.cmd === 'start_microphone_level_probe')?.args).toEqual({ deviceId: null });
    program.level(1, 0.3, 0.4);
    await vi.advanceTimersByTimeAsync(5000);
    expect(status()).toBe('检测到声音');
  });

  it.each([
    ['the subscription', (p: FakeProgram) => void (p.listenFails = true), LISTEN_FAILED_LINE],
    ['the start', (p: FakeProgram) => void p.failing.add('start_microphone_level_probe'), START_FAILED_LINE],
  ])('shows the error when %s fails', async (_, fail, line) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    fail(program);
    await opened(0);
    expect(status()).toBe('无法访问，请试试其他麦克风');
    expect(warn).toHaveBeenCalledWith(line);
  });

  it('subscribes before it starts, and stops a probe whose start answered after the step changed', async () => {
    const start = program.hold('start_microphone_level_probe');
    const onboarding = await opened(0);
    expect(program.handler).not.toBeNull();
    onboarding.goTo(4);
    expect(program.handler).toBeNull();
    const stops = program.count('stop_microphone_level_probe');
    start.resolve(7);
    await settle();
    expect(program.count('stop_microphone_level_probe')).toBe(stops + 1);
    expect(onboarding.probing).toBe(false);
  });

  it('listens during a demo only, feeding the wave while live', async () => {
    vi.useFakeTimers();
    const onboarding = await opened(1);
    expect(onboarding.probing).toBe(false);
    $('[data-action="onboarding-focus-field"]').click();
    key('keydown', 'AltRight');
    await vi.advanceTimersByTimeAsync(0);
    expect(onboarding.probing).toBe(true);
    program.level(1, 1, 1);
    frames.step();
    expect($('.ob-wave-bar:nth-child(12)').style.height).not.toBe('6px');
    await vi.advanceTimersByTimeAsync(1000);
    key('keydown', 'AltRight');
    expect(onboarding.probing).toBe(false);
  });

  it('gives the probe to the picker and takes it back on the welcome step only', async () => {
    const onboarding = await opened(0);
    onboarding.pickerOpened();
    expect(onboarding.probing).toBe(false);
    onboarding.pickerClosed();
    await settle();
    expect(onboarding.probing).toBe(true);
    expect(program.count('start_microphone_level_probe')).toBe(2);
    onboarding.goTo(2);
    onboarding.pickerClosed();
    expect(onboarding.probing).toBe(false);
    onboarding.goTo(0);
    onboarding.finish();
    onboarding.pickerClosed();
    expect(onboarding.probing).toBe(false);
  });
});

describe('finish, visibility and unload', () => {
  function visibility(state: 'hidden' | 'visible'): void {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
    document.dispatchEvent(new Event('visibilitychange'));
  }
  afterEach(() => visibility('visible'));

  it('skip stores the preference, hides the overlay, stops the probe and resumes the triggers, then applies the locale rule', async () => {
    const onboarding = await opened(0);
    const resume = program.hold('resume_hotkeys');
    $('[data-ob-skip]').click();
    expect(program.prefs.onboarding_completed).toBe(true);
    expect(program.calls.find((c) => c.cmd === 'update_preference')?.args).toEqual({ key: 'onboarding_completed', value: 'true' });
    expect($('#onboarding-overlay').hidden).toBe(true);
    expect(onboarding.probing).toBe(false);
    await settle();
    expect(reloads).toBe(0);
    resume.reject(new Error('no manager'));
    await settle();
    expect(reloads).toBe(1);
  });

  it('the last step\'s start finishes too, a failing store changing nothing else', async () => {
    program.failing.add('update_preference');
    await opened(4);
    $('[data-ob-next]').click();
    await settle();
    expect($('#onboarding-overlay').hidden).toBe(true);
    expect(program.count('resume_hotkeys')).toBe(1);
    expect(reloads).toBe(1);
  });

  it('a hidden page stops everything and resumes; visible again suspends and enters the step afresh', async () => {
    vi.useFakeTimers();
    const onboarding = await opened(1);
    $('[data-action="onboarding-focus-field"]').click();
    key('keydown', 'AltRight');
    visibility('hidden');
    expect(onboarding.phase).toBeNull();
    expect(program.count('resume_hotkeys')).toBe(1);
    expect(key('keydown', 'AltRight').defaultPrevented).toBe(false);
    visibility('hidden');
    expect(program.count('resume_hotkeys')).toBe(1);
    visibility('visible');
    await settle();
    expect(program.count('suspend_hotkeys')).toBe(2);
    expect(onboarding.phase).toBe('focus');
    expect(key('keydown', 'AltRight').defaultPrevented).toBe(true);
  });

  it('a page hidden after the finish does not suspend again when it comes back', async () => {
    const onboarding = await opened(0);
    onboarding.finish();
    visibility('hidden');
    visibility('visible');
    await settle();
    expect(program.names().filter((n) => n.endsWith('_hotkeys'))).toEqual(['suspend_hotkeys', 'resume_hotkeys']);
  });

  it('unload stops the probe and resumes the triggers', async () => {
    const onboarding = await opened(0);
    window.dispatchEvent(new Event('pagehide'));
    expect(onboarding.probing).toBe(false);
    expect(program.count('resume_hotkeys')).toBe(1);
    expect(program.count('stop_microphone_level_probe')).toBe(1);
  });

  it('reopening starts at the given step with fresh demo state', async () => {
    vi.useFakeTimers();
    const onboarding = await opened(1);
    $('[data-action="onboarding-focus-field"]').click();
    onboarding.finish();
    onboarding.open(1);
    expect(onboarding.phase).toBe('focus');
    expect($('#onboarding-overlay').hidden).toBe(false);
    expect(program.count('suspend_hotkeys')).toBe(2);
  });
});

describe('start gate', () => {
  interface Case {
    name: string;
    signedIn: boolean;
    prefs: Record<string, unknown>;
    opened: string[];
    afterSignin: string[];
  }
  const cases: Case[] = [
    { name: 'signed out: the full-window sign-in, then the onboarding', signedIn: false, prefs: {}, opened: ['signin full'], afterSignin: ['onboarding 0'] },
    { name: 'signed out, onboarded: the sign-in, then the locale rule', signedIn: false, prefs: { onboarding_completed: true }, opened: ['signin full'], afterSignin: ['reload rule'] },
    { name: 'signed in, not onboarded: the onboarding at step 0', signedIn: true, prefs: { onboarding_completed: false }, opened: ['onboarding 0'], afterSignin: ['onboarding 0'] },
    { name: 'signed in and onboarded: nothing', signedIn: true, prefs: { onboarding_completed: true }, opened: [], afterSignin: ['reload rule'] },
  ];

  function gate(c: Pick<Case, 'signedIn' | 'prefs'>, settled: Promise<void> = Promise.resolve()) {
    const seen: string[] = [];
    let hook = () => {};
    const deps: GateDeps = {
      invoke: program.invoke,
      sessionSettled: () => settled,
      signedIn: () => c.signedIn,
      preferences: () => c.prefs,
      openSignin: (full) => void seen.push(full ? 'signin full' : 'signin'),
      setSigninCloseHook: (h) => (hook = h),
      openOnboarding: (step) => void seen.push(`onboarding ${step}`),
      reloadIfLocaleChanged: () => void seen.push('reload rule'),
    };
    return { seen, run: () => startMainWindowGate(deps), closeSignin: () => hook() };
  }

  it.each(cases)('$name', async ({ signedIn, prefs, opened: shown, afterSignin }) => {
    const g = gate({ signedIn, prefs });
    await g.run();
    expect(g.seen).toEqual(shown);
    g.seen.length = 0;
    g.closeSignin();
    expect(g.seen).toEqual(afterSignin);
    expect(program.names()).toEqual(['is_login_item_launch']);
  });

  it('waits for the session, and a failing launch question is an ordinary start', async () => {
    const settled = deferred<void>();
    program.failing.add('is_login_item_launch');
    const g = gate({ signedIn: true, prefs: {} }, settled.promise);
    const running = g.run();
    await settle();
    expect(g.seen).toEqual([]);
    settled.resolve();
    await running;
    expect(g.seen).toEqual(['onboarding 0']);
  });

  it('skipping on step 0 is remembered: the next start shows nothing', async () => {
    const first = gate({ signedIn: true, prefs: program.prefs });
    await first.run();
    expect(first.seen).toEqual(['onboarding 0']);
    const onboarding = await opened(0);
    $('[data-ob-skip]').click();
    await settle();
    expect(program.count('resume_hotkeys')).toBe(1);
    expect(onboarding.shown).toBe(false);
    // The next start reads back what was stored.
    const stored = program.calls.find((c) => c.cmd === 'update_preference')?.args as { key: string; value: string };
    const next = gate({ signedIn: true, prefs: { [stored.key]: stored.value === 'true' } });
    await next.run();
    expect(next.seen).toEqual([]);
  });
});
