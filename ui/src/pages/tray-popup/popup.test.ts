import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The page against a fake program: every command answers from `answers` (a missing one fails as
// the program's "not found" would), and events reach the page through `emit`.
type Handler = (event: { event: string; payload: unknown; source: string | null }) => void;
const program = vi.hoisted(() => {
  const state = {
    answers: {} as Record<string, (args: Record<string, unknown> | undefined) => unknown>,
    calls: [] as Array<{ cmd: string; args: Record<string, unknown> | undefined }>,
    listens: [] as string[],
    handlers: new Map<string, Set<Handler>>(),
    failListen: null as string | null,
    async invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
      state.calls.push({ cmd, args });
      const answer = state.answers[cmd];
      if (!answer) throw new Error(`command ${cmd} not found`);
      return answer(args);
    },
    async listen(event: string, handler: Handler): Promise<() => void> {
      if (state.failListen === event) throw new Error('the bridge to the program closed');
      state.listens.push(event);
      if (!state.handlers.has(event)) state.handlers.set(event, new Set());
      state.handlers.get(event)!.add(handler);
      return () => state.handlers.get(event)?.delete(handler);
    },
    emit(event: string, payload: unknown): void {
      for (const h of [...(state.handlers.get(event) ?? [])]) h({ event, payload, source: null });
    },
  };
  return state;
});

vi.mock('../../lib/ipc', () => ({
  isInsideProgram: () => true,
  invoke: (cmd: string, args?: Record<string, unknown>) => program.invoke(cmd, args),
  listen: (event: string, handler: Handler) => program.listen(event, handler),
}));

import { Window } from 'happy-dom';

import { TrayPopup, startTrayPopup } from './popup';

interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: Error): void;
}
function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
};

const DEVICES = [
  { id: 'mic-1', name: 'USB', display_name: 'USB Mic', is_default: false },
  { id: 'mic-2', name: 'Built-in', display_name: 'Built-in Mic', is_default: true },
];

let prefs: Record<string, unknown>;
let status: Record<string, unknown> | null;
let devices: unknown[];
let frames: Array<() => void>;
let popup: TrayPopup;
// Each case gets a window of its own, so no earlier popup hears its events.
let win: Window;
let document: Document;
let window: globalThis.Window;

const root = () => document.getElementById('app')!;
const $ = <T extends HTMLElement = HTMLElement>(selector: string) => document.querySelector<T>(selector);
const button = (selector: string) => $<HTMLButtonElement>(selector)!;
const commands = () => program.calls.map((c) => c.cmd);
const callsOf = (cmd: string) => program.calls.filter((c) => c.cmd === cmd);
const flushFrames = () => frames.splice(0).forEach((f) => f());
const key = (target: EventTarget, name: string) =>
  target.dispatchEvent(new (window as unknown as typeof globalThis).KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true }));
const fire = (target: EventTarget, name: string) => target.dispatchEvent(new (window as unknown as typeof globalThis).Event(name));
const bars = () => [...document.querySelectorAll<HTMLElement>('.tray-meter-bar')].map((b) => b.style.getPropertyValue('--level'));

function useCommonAnswers(): void {
  program.answers = {
    get_preferences: () => ({ ...prefs }),
    get_app_status: () => (status === null ? Promise.reject(new Error('status unavailable')) : { ...status }),
    list_audio_input_devices: () => devices,
    tray_popup_ready: () => null,
    tray_popup_show_ready: () => null,
    hide_tray_popup: () => null,
    tray_popup_open_main: () => null,
    tray_popup_request_main_action: () => null,
    tray_popup_quit: () => null,
    set_microphone_device: (args) => {
      prefs.mic_device_id = (args?.deviceId as string | null) ?? '';
      return null;
    },
    switch_windows_keyboard_scheme: (args) => {
      prefs.windows_keyboard_scheme = args?.scheme;
      return null;
    },
    set_translation_preferences: (args) => {
      prefs.translation_source_language = args?.source;
      prefs.translation_destination = args?.destination;
      return null;
    },
    start_microphone_level_probe: () => 5,
    stop_microphone_level_probe: () => null,
  };
}

async function start(): Promise<TrayPopup> {
  const started = await startTrayPopup(document, { nextFrame: (f) => frames.push(f) });
  await settle();
  return started!;
}

beforeEach(async () => {
  win = new Window({ url: 'http://tray-popup.localhost:1/' });
  window = win as unknown as globalThis.Window;
  document = window.document;
  document.body.innerHTML = '<div id="app"></div>';
  document.documentElement.lang = '';
  prefs = { locale: 'zh-CN', mic_device_id: '', windows_keyboard_scheme: 'right', translation_source_language: 'zh', translation_destination: 'language:en' };
  status = { current_state: 'idle', version: '0.2.8' };
  devices = DEVICES;
  frames = [];
  program.calls = [];
  program.listens = [];
  program.handlers.clear();
  program.failListen = null;
  useCommonAnswers();
  popup = await start();
});

afterEach(async () => {
  vi.restoreAllMocks();
  await win.happyDOM.close();
});

describe('start', () => {
  it('listens, sets the language, loads, then declares itself ready', () => {
    expect(program.listens).toEqual(['tray_popup_will_show', 'preferences_changed', 'locale_changed']);
    expect(document.documentElement.lang).toBe('zh-CN');
    const cmds = commands();
    expect(cmds.slice(1, 4).sort()).toEqual(['get_app_status', 'get_preferences', 'list_audio_input_devices']);
    expect(cmds[4]).toBe('tray_popup_ready');
    expect(root().dataset).toMatchObject({ page: 'main', state: 'idle', scheme: 'right', pending: 'false' });
    expect(root().hasAttribute('aria-busy')).toBe(false);
    expect($('.tray-version-text')!.textContent).toBe('版本 0.2.8');
  });

  it('is not ready when it cannot hear the show requests, and survives every failing load', async () => {
    document.body.innerHTML = '<div id="app"></div>';
    program.calls = [];
    program.failListen = 'tray_popup_will_show';
    await start();
    expect(commands()).not.toContain('tray_popup_ready');

    program.failListen = null;
    program.calls = [];
    program.answers.get_preferences = () => Promise.reject(new Error('no store'));
    await start();
    expect(commands()).toContain('tray_popup_ready');
    expect($('#tray-retry')).not.toBeNull();
  });

  it('shows the new language on locale_changed', async () => {
    prefs.locale = 'en-US';
    program.emit('locale_changed', 'zh-CN');
    await settle();
    expect(document.documentElement.lang).toBe('en-US');
    expect(button('#tray-open').textContent).toBe('Open VOXELLA');
  });
});

describe('loads and show requests', () => {
  it('applies only the newest of two overlapping loads', async () => {
    const first = deferred();
    const second = deferred();
    const pending = [first, second];
    program.answers.list_audio_input_devices = () => pending.shift()!.promise;
    const a = popup.load(false);
    const b = popup.load(false);
    expect(root().getAttribute('aria-busy')).toBe('true');
    second.resolve([{ id: 'new', name: 'New Mic', is_default: true }]);
    expect(await b).toBe(true);
    first.resolve([{ id: 'old', name: 'Old Mic', is_default: true }]);
    expect(await a).toBe(false);
    expect($('#tray-microphone .tray-row-value')!.textContent).toBe('系统默认设备 · New Mic');
    expect(root().hasAttribute('aria-busy')).toBe(false);
  });

  it('answers only the second of two show requests, once, after its load', async () => {
    const loads = [deferred(), deferred()];
    const queued = [...loads];
    program.answers.list_audio_input_devices = () => queued.shift()!.promise;
    program.calls = [];
    program.emit('tray_popup_will_show', { requestId: 1 });
    program.emit('tray_popup_will_show', { requestId: 2 });
    await settle();
    loads[0].resolve(DEVICES);
    await settle();
    expect(callsOf('tray_popup_show_ready')).toEqual([]);
    loads[1].resolve(DEVICES);
    await settle();
    expect(callsOf('tray_popup_show_ready')).toEqual([{ cmd: 'tray_popup_show_ready', args: { requestId: 2 } }]);
    flushFrames();
    expect(document.activeElement?.id).toBe('tray-open');
  });

  it('keeps loading for its request when a preference change overtakes its load', async () => {
    const gate = deferred();
    let first = true;
    program.answers.list_audio_input_devices = () => (first ? ((first = false), gate.promise) : DEVICES);
    program.calls = [];
    program.emit('tray_popup_will_show', { requestId: 3 });
    program.emit('preferences_changed', { keys: ['mic_device_id'] });
    await settle();
    gate.resolve(DEVICES);
    await settle();
    expect(callsOf('tray_popup_show_ready')).toEqual([{ cmd: 'tray_popup_show_ready', args: { requestId: 3 } }]);
    expect(callsOf('list_audio_input_devices')).toHaveLength(3);
  });

  it.each([0, -1, 1.5, 2 ** 53, '3', null])('ignores the request id %j', async (requestId) => {
    popup.goTo('microphone');
    program.calls = [];
    program.emit('tray_popup_will_show', { requestId });
    await settle();
    expect(commands().filter((c) => c !== 'start_microphone_level_probe')).toEqual([]);
    expect(root().dataset.page).toBe('microphone');
  });

  it('starts every show from the main page with empty data and no pending action or error', async () => {
    program.answers.set_microphone_device = () => Promise.reject(new Error('device gone'));
    popup.goTo('microphone');
    button('#tray-mic-0').click();
    await settle();
    expect($('.tray-notice-error')!.textContent).toBe('操作未完成，请重试');
    const gate = deferred();
    program.answers.get_app_status = () => gate.promise;
    program.emit('tray_popup_will_show', { requestId: 4 });
    await settle();
    expect(root().dataset).toMatchObject({ page: 'main', state: 'busy', pending: 'false' });
    expect(root().getAttribute('aria-busy')).toBe('true');
    expect($('.tray-notice-error')).toBeNull();
    expect($('#tray-microphone .tray-row-value')!.textContent).toBe('系统默认设备');
    expect($('.tray-version-text')!.textContent).toBe('版本 —');
    expect(callsOf('stop_microphone_level_probe')).toHaveLength(1);
    gate.resolve(status);
    await settle();
    expect(root().dataset.state).toBe('idle');
  });

  it('reloads on a quick-settings change only', async () => {
    for (const [payload, loads] of [
      [{ keys: ['mic_device_id', 'mic_device_id'] }, 1],
      [{ keys: ['locale'] }, 0],
      [{ keys: ['mic_device_id', 'locale'] }, 0],
      [['mic_device_id'], 0],
    ] as const) {
      program.calls = [];
      program.emit('preferences_changed', payload);
      await settle();
      expect(callsOf('get_preferences'), JSON.stringify(payload)).toHaveLength(loads);
    }
  });

  it('shows a failed load with Retry, counts as busy and keeps the earlier data', async () => {
    program.answers.get_app_status = () => Promise.reject(new Error('status unavailable'));
    await popup.load(false);
    expect(root().dataset.state).toBe('busy');
    expect(button('#tray-microphone').disabled).toBe(true);
    expect($('#tray-microphone .tray-row-value')!.textContent).toBe('系统默认设备 · Built-in Mic');
    expect($('.tray-notice-error span')!.textContent).toBe('暂时无法读取托盘设置');
    program.answers.get_app_status = () => status;
    button('#tray-retry').click();
    await settle();
    expect($('.tray-notice-error')).toBeNull();
    expect(root().dataset.state).toBe('idle');
    flushFrames();
    expect(document.activeElement?.id).toBe('tray-open');
  });
});

describe('main page', () => {
  it('during a task disables the quick settings and update, and still opens, sets up and quits', async () => {
    status = { current_state: 'recording', version: '0.2.8' };
    await popup.load(false);
    expect($('.tray-notice-busy')!.textContent).toBe('完成当前任务后可切换麦克风、按键和翻译设置。');
    const disabled = (id: string) => button(`#${id}`).disabled;
    expect(['tray-microphone', 'tray-scheme-left', 'tray-scheme-right', 'tray-translation', 'tray-update'].map(disabled)).toEqual([true, true, true, true, true]);
    expect(['tray-open', 'tray-settings', 'tray-quit'].map(disabled)).toEqual([false, false, false]);
    button('#tray-settings').click();
    await settle();
    expect(callsOf('tray_popup_request_main_action')).toEqual([{ cmd: 'tray_popup_request_main_action', args: { action: 'open_settings' } }]);
    // The popup hid itself: the action stays pending, only quit still answers.
    expect(root().dataset.pending).toBe('true');
    expect(['tray-open', 'tray-settings', 'tray-quit'].map(disabled)).toEqual([true, true, false]);
    button('#tray-open').click();
    button('#tray-quit').click();
    await settle();
    expect(commands()).not.toContain('tray_popup_open_main');
    expect(commands()).not.toContain('tray_popup_quit');
    program.emit('tray_popup_will_show', { requestId: 9 });
    await settle();
    expect(root().dataset.pending).toBe('false');
  });

  it('a failing window action shows the error and clears pending', async () => {
    program.answers.tray_popup_request_main_action = () => Promise.reject(new Error('check update is unavailable while a task is active'));
    button('#tray-update').click();
    await settle();
    expect(callsOf('tray_popup_request_main_action')[0].args).toEqual({ action: 'check_update' });
    expect($('.tray-notice-error')!.textContent).toBe('操作未完成，请重试');
    expect(root().dataset.pending).toBe('false');
    button('#tray-open').click();
    await settle();
    expect(commands()).toContain('tray_popup_open_main');
    expect($('.tray-notice-error')).toBeNull();
  });

  it('switches the key scheme as a settings action and shows the shortcuts', async () => {
    prefs.input_bindings = {
      bindings: [
        { role: 'speak', input: { keyboard: { primary: 'right_alt', secondary: null } } },
        { role: 'translate', input: { keyboard: { primary: 'right_ctrl', secondary: 'right_shift' } } },
        { role: 'translate', input: { keyboard: { primary: 'f9', secondary: null } } },
      ],
    };
    await popup.load(false);
    expect([...document.querySelectorAll('.tray-shortcut dd')].map((d) => d.textContent)).toEqual(['右 Alt', '未设置', '右 Ctrl + 右 Shift / F9']);
    expect(button('#tray-scheme-right').getAttribute('aria-pressed')).toBe('true');
    const gate = deferred();
    const answer = program.answers.switch_windows_keyboard_scheme;
    program.answers.switch_windows_keyboard_scheme = async (args) => {
      await gate.promise;
      return answer(args);
    };
    button('#tray-scheme-left').click();
    expect(root().dataset.pending).toBe('true');
    expect(button('#tray-scheme-right').disabled).toBe(true);
    // A second settings action while one is pending is not sent.
    button('#tray-scheme-right').click();
    gate.resolve(null);
    await settle();
    expect(callsOf('switch_windows_keyboard_scheme').map((c) => c.args)).toEqual([{ scheme: 'left' }]);
    expect(root().dataset).toMatchObject({ scheme: 'left', pending: 'false' });
    expect(button('#tray-scheme-left').getAttribute('aria-pressed')).toBe('true');
  });

  it('Escape hides the popup from the main page and goes back from a sub-page', async () => {
    popup.goTo('translation');
    key(document.body, 'Escape');
    expect(root().dataset.page).toBe('main');
    expect(commands()).not.toContain('hide_tray_popup');
    key(document.body, 'Escape');
    await settle();
    expect(commands()).toContain('hide_tray_popup');
  });
});

describe('microphone page', () => {
  it('lists the devices as text, chooses one and keeps the data after a failure', async () => {
    devices = [...DEVICES, { id: 'evil', name: 'x', display_name: '<img src=x onerror=alert(1)>' }];
    await popup.load(false);
    button('#tray-microphone').click();
    flushFrames();
    expect(document.activeElement?.id).toBe('tray-back');
    const labels = [...document.querySelectorAll('.tray-choice-label')].map((l) => l.textContent);
    expect(labels).toEqual(['系统默认设备', 'USB Mic', 'Built-in Mic', '<img src=x onerror=alert(1)>']);
    expect(root().querySelector('img')).toBeNull();
    expect($('#tray-mic-default .tray-choice-detail')!.textContent).toBe('Built-in Mic');
    expect($('#tray-mic-1 .tray-badge')!.textContent).toBe('系统默认');
    expect(button('#tray-mic-default').getAttribute('aria-pressed')).toBe('true');

    button('#tray-mic-0').click();
    await settle();
    expect(callsOf('set_microphone_device').map((c) => c.args)).toEqual([{ deviceId: 'mic-1' }]);
    expect(button('#tray-mic-0').getAttribute('aria-pressed')).toBe('true');

    program.answers.set_microphone_device = () => Promise.reject(new Error('device gone'));
    button('#tray-mic-default').click();
    await settle();
    expect(callsOf('set_microphone_device').map((c) => c.args)[1]).toEqual({ deviceId: null });
    expect($('.tray-notice-error')!.textContent).toBe('操作未完成，请重试');
    expect(button('#tray-mic-0').getAttribute('aria-pressed')).toBe('true');
    expect(document.querySelectorAll('.tray-choice')).toHaveLength(4);

    button('#tray-back').click();
    expect($('.tray-notice-error')).toBeNull();
  });

  it('without devices says so and describes the system default', async () => {
    devices = [];
    await popup.load(false);
    popup.goTo('microphone');
    expect($('.tray-empty')!.textContent).toBe('没有检测到可用的输入设备');
    expect($('#tray-mic-default .tray-choice-detail')!.textContent).toBe('跟随 Windows 当前默认输入');
  });

  it('moves the seven bars by the level from rest, and only for its own probe', async () => {
    popup.goTo('microphone');
    await settle();
    expect(callsOf('start_microphone_level_probe').map((c) => c.args)).toEqual([{ deviceId: null }]);
    expect(bars()).toEqual(Array(7).fill('0.120'));
    program.emit('microphone_probe_level', { probe_id: 5, level: 1, peak: 1 });
    expect(bars()).toEqual(['0.534', '0.527', '0.806', '0.390', '0.817', '0.432', '0.596']);
    program.emit('microphone_probe_level', { probe_id: 5, level: 0, peak: 0 });
    expect(bars()).toEqual(['0.161', '0.303', '0.271', '0.269', '0.225', '0.245', '0.263']);
    for (const payload of [
      { probe_id: 6, level: 1, peak: 1 },
      { probe_id: 5, level: Number.NaN, peak: 1 },
      { probe_id: 5, level: Number.POSITIVE_INFINITY, peak: 1 },
      { probe_id: '5', level: 1, peak: 1 },
    ]) {
      program.emit('microphone_probe_level', payload);
      expect(bars(), JSON.stringify(payload)).toEqual(['0.161', '0.303', '0.271', '0.269', '0.225', '0.245', '0.263']);
    }
    // A render of the same device keeps the running probe and its bars.
    await popup.load(false);
    expect(callsOf('start_microphone_level_probe')).toHaveLength(1);
    expect(bars()[0]).toBe('0.161');
  });

  it('restarts only for a new device and stops on back, blur, hiding and unload', async () => {
    popup.goTo('microphone');
    await settle();
    button('#tray-mic-0').click();
    await settle();
    expect(callsOf('start_microphone_level_probe').map((c) => c.args)).toEqual([{ deviceId: null }, { deviceId: 'mic-1' }]);
    const probeCalls = () => commands().filter((c) => c.endsWith('_microphone_level_probe'));
    expect(probeCalls()).toEqual(['start_microphone_level_probe', 'stop_microphone_level_probe', 'start_microphone_level_probe']);

    for (const leave of [
      () => button('#tray-back').click(),
      () => fire(window, 'blur'),
      () => fire(window, 'pagehide'),
    ]) {
      popup.goTo('microphone');
      await settle();
      program.calls = [];
      leave();
      await settle();
      expect(probeCalls()).toEqual(['stop_microphone_level_probe']);
      fire(window, 'focus');
    }
    popup.goTo('main');
    popup.goTo('microphone');
    await settle();
    program.calls = [];
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    fire(document, 'visibilitychange');
    await settle();
    expect(probeCalls()).toEqual(['stop_microphone_level_probe']);
  });

  it('runs a stop issued while its start is pending after the start, and stops the late probe', async () => {
    const started = deferred<number>();
    program.answers.start_microphone_level_probe = () => started.promise;
    let stopsBeforeStart = -1;
    program.answers.stop_microphone_level_probe = () => null;
    popup.goTo('microphone');
    await settle();
    button('#tray-back').click();
    await settle();
    stopsBeforeStart = callsOf('stop_microphone_level_probe').length;
    started.resolve(7);
    await settle();
    expect(stopsBeforeStart).toBe(0);
    const probeCalls = commands().filter((c) => c.endsWith('_microphone_level_probe'));
    expect(probeCalls[0]).toBe('start_microphone_level_probe');
    expect(probeCalls.slice(1).every((c) => c === 'stop_microphone_level_probe') && probeCalls.length >= 2).toBe(true);
    expect(program.handlers.get('microphone_probe_level')?.size ?? 0).toBe(0);
  });
  it('a probe replaced while starting is ended once, and the next device keeps its probe', async () => {
    const firstStart = deferred<number>();
    const starts = [() => firstStart.promise, () => Promise.resolve(8)];
    program.answers.start_microphone_level_probe = () => starts.shift()!();
    popup.goTo('microphone');
    await settle();
    button('#tray-mic-0').click();
    await settle();
    firstStart.resolve(7);
    await settle();
    const probeCalls = program.calls.filter((c) => c.cmd.endsWith('_microphone_level_probe'));
    expect(probeCalls).toEqual([
      { cmd: 'start_microphone_level_probe', args: { deviceId: null } },
      { cmd: 'stop_microphone_level_probe', args: undefined },
      { cmd: 'start_microphone_level_probe', args: { deviceId: 'mic-1' } },
    ]);
    program.emit('microphone_probe_level', { probe_id: 7, level: 1, peak: 1 });
    expect(bars()[0]).toBe('0.120');
    program.emit('microphone_probe_level', { probe_id: 8, level: 1, peak: 1 });
    expect(bars()[0]).toBe('0.534');
  });
});

describe('translation page', () => {
  const open = async (list: 'source' | 'destination') => {
    button(`#tray-${list}-trigger`).click();
    await settle();
  };
  const option = (list: string, value: string) => $(`#tray-${list}-list [data-value="${value}"]`)!;

  it('keeps a valid output for a new input, else falls back, and never sends an invalid pair', async () => {
    prefs.translation_destination = 'style:beijing';
    await popup.load(false);
    popup.goTo('translation');
    expect(button('#tray-destination-trigger').textContent).toBe('北京话');
    await open('source');
    option('source', 'en').click();
    await settle();
    expect(callsOf('set_translation_preferences').map((c) => c.args)).toEqual([{ source: 'en', destination: 'language:zh' }]);
    expect($('#tray-source-list')).toBeNull();

    await open('destination');
    const styles = [...document.querySelectorAll('#tray-destination-list [data-value^="style:"]')];
    expect(styles.map((s) => s.getAttribute('aria-disabled'))).toEqual(['true', 'true', 'true', 'true']);
    option('destination', 'style:wuhan').click();
    await settle();
    expect(callsOf('set_translation_preferences')).toHaveLength(1);
    option('destination', 'same').click();
    await settle();
    expect(callsOf('set_translation_preferences').map((c) => c.args)[1]).toEqual({ source: 'en', destination: 'same' });
  });

  it('lists the inputs and the grouped outputs in table order with their annotations', async () => {
    popup.goTo('translation');
    await open('source');
    const inputs = [...document.querySelectorAll('#tray-source-list [role="option"]')].map((o) => o.getAttribute('data-value'));
    expect(inputs).toHaveLength(37);
    expect(inputs.slice(0, 3)).toEqual(['zh', 'en', 'ja']);
    expect(inputs).not.toContain('mn-Cyrl');
    await open('destination');
    const groups = [...document.querySelectorAll('#tray-destination-list [role="group"]')];
    expect(groups.map((g) => g.querySelector('.tray-list-group-label')!.textContent)).toEqual(['不翻译', '语言', '特殊风格']);
    expect(groups.map((g) => g.querySelectorAll('[role="option"]').length)).toEqual([1, 39, 4]);
    expect(option('destination', 'same').textContent).toBe('保持输入语言整理原文');
    expect(option('destination', 'language:en').getAttribute('aria-selected')).toBe('true');
  });

  it('swaps only when idle and unblocked, and says why not', async () => {
    popup.goTo('translation');
    expect($('.tray-hint')).toBeNull();
    button('#tray-swap').click();
    await settle();
    expect(callsOf('set_translation_preferences').map((c) => c.args)).toEqual([{ source: 'en', destination: 'language:zh' }]);

    for (const [destination, hint] of [
      ['same', '当前输出模式没有可交换的方向'],
      ['style:beijing', '当前输出模式没有可交换的方向'],
      ['language:mn-Mong', '当前目标暂不支持作为语音输入'],
    ]) {
      prefs.translation_source_language = 'zh';
      prefs.translation_destination = destination;
      await popup.load(false);
      expect(button('#tray-swap').disabled, destination).toBe(true);
      expect($('.tray-hint')!.textContent).toBe(hint);
    }

    prefs.translation_destination = 'language:en';
    status = { current_state: 'transcribing' };
    await popup.load(false);
    expect(button('#tray-swap').disabled).toBe(true);
    expect(button('#tray-source-trigger').disabled).toBe(true);
    expect($('.tray-notice-busy')).not.toBeNull();
  });

  it('opens by keys, moves round the enabled options, chooses with Enter and closes with Escape or a click outside', async () => {
    prefs.translation_source_language = 'en';
    prefs.translation_destination = 'language:bo';
    await popup.load(false);
    popup.goTo('translation');
    const trigger = () => button('#tray-destination-trigger');
    trigger().focus();
    key(trigger(), 'ArrowDown');
    expect(trigger().getAttribute('aria-expanded')).toBe('true');
    expect(document.activeElement).toBe(trigger());
    const active = () => document.getElementById(trigger().getAttribute('aria-activedescendant')!)!.dataset.value;
    expect(active()).toBe('language:bo');
    key(trigger(), 'ArrowDown');
    key(trigger(), 'ArrowDown');
    expect(active()).toBe('language:mn-Mong');
    // The styles are off for English input: the next enabled option is the first one again.
    key(trigger(), 'ArrowDown');
    expect(active()).toBe('same');
    key(trigger(), 'ArrowUp');
    expect(active()).toBe('language:mn-Mong');

    key(trigger(), 'Escape');
    expect(trigger().getAttribute('aria-expanded')).toBe('false');
    expect(document.activeElement).toBe(trigger());
    expect(root().dataset.page).toBe('translation');

    for (const opener of ['ArrowUp', 'Enter', ' ']) {
      key(trigger(), opener);
      expect(trigger().getAttribute('aria-expanded'), opener).toBe('true');
      document.querySelector<HTMLElement>('.tray-description, .tray-title')!.click();
      expect(trigger().getAttribute('aria-expanded')).toBe('false');
    }

    key(trigger(), 'Enter');
    key(trigger(), 'ArrowUp');
    key(trigger(), 'Enter');
    await settle();
    expect(callsOf('set_translation_preferences').map((c) => c.args)).toEqual([{ source: 'en', destination: 'language:ug' }]);
  });
});
