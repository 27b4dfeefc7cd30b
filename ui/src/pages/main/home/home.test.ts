import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setLocale } from '../../../lib/i18n';
import type { HistoryListItem } from '../records/card-model';
import { MicrophoneDialog } from '../settings/audio/microphone-dialog';
import { KEY_LEGEND_REFRESH } from '../settings/keys/keys-group';
import { barOpacities, homeBindings, homeStats, keyHighlights, legendItems, sloganText } from './home-model';
import { HomePage, type HomeContext } from './home-view';
import { LISTEN_FAILED_LINE, MicCheck, START_FAILED_LINE, type CheckMode } from './mic-check';
import { deferred, type Deferred } from '../../../lib/testing/deferred';


const kb = (primary: string, secondary: string | null = null) => ({ input: { keyboard: { primary, secondary } } });
const binding = (role: string, primary: string, secondary: string | null = null) => ({ role, ...kb(primary, secondary) });
const list = (...bindings: unknown[]) => ({ input_bindings: { bindings } });
const item = (status: string, output_chars: unknown): HistoryListItem =>
  ({ id: 1, trace_id: 't', press_type: 'short', status, output_chars, has_text: false }) as HistoryListItem;

// A program for the check and the page: commands logged in order, answers held back or failed on demand.
class FakeProgram {
  calls: Array<{ cmd: string; args?: unknown }> = [];
  prefs: Record<string, unknown> = {};
  failing = new Map<string, string>();
  listenFails = false;
  held = new Map<string, Deferred<unknown>>();
  handler: ((e: { event: string; payload: unknown; source: null }) => void) | null = null;
  nextProbe = 1;
  pickerOpened = 0;
  synced: Array<{ keys: readonly string[]; redraw: () => void }> = [];
  notices = new Map<string, (detail?: unknown) => void>();
  history: HistoryListItem[] = [];
  listeningAtStart: boolean[] = [];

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
    const failure = this.failing.get(cmd);
    if (failure) throw new Error(failure);
    if (cmd === 'get_preferences') return { ...this.prefs };
    if (cmd === 'start_microphone_level_probe') {
      this.listeningAtStart.push(this.handler !== null);
      return this.nextProbe++;
    }
    return null;
  }) as HomeContext['invoke'];

  listen = (async (_event: string, handler: (e: { event: string; payload: unknown; source: null }) => void) => {
    if (this.listenFails) throw new Error('bridge closed');
    this.handler = handler;
    return () => {
      if (this.handler === handler) this.handler = null;
    };
  }) as unknown as HomeContext['listen'];

  level(probe_id: number, level: number, peak: number): void {
    this.handler?.({ event: 'microphone_probe_level', payload: { probe_id, level, peak }, source: null });
  }

  names(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  context(): HomeContext {
    return {
      invoke: this.invoke,
      listen: this.listen,
      preferences: () => this.prefs,
      history: () => this.history,
      onPreferencesSynced: (keys, redraw) => this.synced.push({ keys, redraw }),
      onNotice: (name, hook) => this.notices.set(name, hook),
      openMicrophonePicker: () => void (this.pickerOpened += 1),
    };
  }
}

const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};
const $ = (selector: string) => document.querySelector<HTMLElement>(selector)!;
const lit = () =>
  Object.fromEntries([...document.querySelectorAll<HTMLElement>('.home-kb-key[data-role]')].map((k) => [k.dataset.key, k.dataset.role]));
const legend = () =>
  [...document.querySelectorAll<HTMLElement>('.home-legend-item')].map((n) => ({
    role: n.dataset.role,
    caps: n.querySelector('.home-legend-caps')!.textContent,
    off: n.classList.contains('off'),
  }));

beforeEach(async () => {
  await setLocale('zh-CN');
});

describe('bindings on the home page', () => {
  interface Case {
    name: string;
    prefs: Record<string, unknown>;
    lit: Record<string, string>;
    legend: Array<{ role: string; caps: string; off: boolean }>;
    slogan: string;
  }
  const cases: Case[] = [
    {
      name: 'speak, ask and translate on the right: Ctrl R keeps the assistant colour, ask came first',
      prefs: list(binding('speak', 'right_alt'), binding('ask', 'right_ctrl'), binding('translate', 'right_ctrl', 'right_shift')),
      lit: { 'Alt R': 'speak', 'Ctrl R': 'ask', 'Shift R': 'translate' },
      legend: [
        { role: 'speak', caps: '右 Alt', off: false },
        { role: 'ask', caps: '右 Ctrl', off: false },
        { role: 'translate', caps: '右 Ctrl+右 Shift', off: false },
      ],
      slogan: '按一下「右 Alt」说话，再按一下成文',
    },
    {
      name: 'no binding list, the left scheme: every default on the left keys',
      prefs: { windows_keyboard_scheme: 'left', voice_trigger_mode: 'hold' },
      lit: { Alt: 'speak', Ctrl: 'ask', Shift: 'translate' },
      legend: [
        { role: 'speak', caps: '左 Alt', off: false },
        { role: 'ask', caps: '左 Ctrl', off: false },
        { role: 'translate', caps: '左 Ctrl+左 Shift', off: false },
      ],
      slogan: '按住「左 Alt」说话，松开成文',
    },
    {
      name: 'no binding list at all, right scheme: all three defaults',
      prefs: {},
      lit: { 'Alt R': 'speak', 'Ctrl R': 'ask', 'Shift R': 'translate' },
      legend: [
        { role: 'speak', caps: '右 Alt', off: false },
        { role: 'ask', caps: '右 Ctrl', off: false },
        { role: 'translate', caps: '右 Ctrl+右 Shift', off: false },
      ],
      slogan: '按一下「右 Alt」说话，再按一下成文',
    },
    {
      name: 'a numpad speak key lights nothing but shows in legend and slogan; no ask binding is dimmed',
      prefs: { ...list(binding('speak', 'numpad_add'), binding('translate', 'f8')), voice_trigger_mode: 'toggle' },
      lit: { F8: 'translate' },
      legend: [
        { role: 'speak', caps: '小键盘 +', off: false },
        { role: 'ask', caps: '已停用', off: true },
        { role: 'translate', caps: 'F8', off: false },
      ],
      slogan: '按一下「小键盘 +」说话，再按一下成文',
    },
    {
      name: 'a list without speak or translate keys gets their defaults; mouse bindings and unknown roles are not keys',
      prefs: list({ role: 'speak', input: { mouse: 'middle' } }, binding('undo', 'f9'), binding('ask', 'f2')),
      lit: { 'Alt R': 'speak', F2: 'ask', 'Ctrl R': 'translate', 'Shift R': 'translate' },
      legend: [
        { role: 'speak', caps: '右 Alt', off: false },
        { role: 'ask', caps: 'F2', off: false },
        { role: 'translate', caps: '右 Ctrl+右 Shift', off: false },
      ],
      slogan: '按一下「右 Alt」说话，再按一下成文',
    },
    {
      name: 'every binding of a role in list order, primary before secondary; the first role to reach a key keeps it',
      prefs: list(
        binding('translate', 'a', 'b'),
        binding('speak', 'f1'),
        binding('speak', 'f2'),
        binding('speak', 'f3'),
        binding('ask', 'b', 'f1'),
      ),
      lit: { F1: 'speak', F2: 'speak', F3: 'speak', B: 'ask', A: 'translate' },
      legend: [
        { role: 'speak', caps: 'F1/F2/F3', off: false },
        { role: 'ask', caps: 'B+F1', off: false },
        { role: 'translate', caps: 'A+B', off: false },
      ],
      slogan: '按一下「F1」说话，再按一下成文',
    },
  ];

  it.each(cases)('$name', (c) => {
    const program = new FakeProgram();
    program.prefs = c.prefs;
    document.body.innerHTML = '<section id="tab-home"></section>';
    new HomePage($('#tab-home'), program.context());
    expect(lit()).toEqual(c.lit);
    expect(legend()).toEqual(c.legend);
    expect($('#home-slogan').textContent).toBe(c.slogan);
  });

  it('a speak binding without a key names none in the slogan; en-US reads Hold and Tap', async () => {
    expect(sloganText(list(binding('speak', '')))).toBe('按一下「无」说话，再按一下成文');
    await setLocale('en-US');
    expect(sloganText({ voice_trigger_mode: 'hold' })).toBe('Hold “Right Alt” to speak, release for text');
    expect(sloganText({})).toBe('Tap “Right Alt” to speak, tap again for text');
    expect(legendItems(homeBindings(list(binding('speak', 'f5'))))[1].chords).toEqual([['Disabled']]);
  });

  it('draws six rows, the last two core, each key as wide as its units; highlighting reads the label map only', () => {
    const program = new FakeProgram();
    document.body.innerHTML = '<section id="tab-home"></section>';
    new HomePage($('#tab-home'), program.context());
    const rows = [...document.querySelectorAll<HTMLElement>('.home-kb-row')];
    expect(rows.map((r) => r.classList.contains('core'))).toEqual([false, false, false, false, true, true]);
    expect(rows.map((r) => r.querySelectorAll('.home-kb-key').length)).toEqual([16, 14, 14, 13, 13, 11]);
    const widths = (row: HTMLElement) => [...row.children].map((c) => `${c.textContent || 'gap'}:${(c as HTMLElement).style.flexGrow}`);
    expect(widths(rows[0]).slice(0, 3)).toEqual(['Esc:1', 'gap:0.6', 'F1:1']);
    expect(widths(rows[4]).slice(-3)).toEqual(['Shift R:2.75', 'gap:1', '↑:1']);
    expect(widths(rows[5])).toEqual(['Ctrl:1.25', 'Win:1.25', 'Alt:1.25', 'Space:6.25', 'Alt R:1.25', 'Menu:1.25', 'Fn:1.25', 'Ctrl R:1.25', 'gap:0.5', '←:1', '↓:1', '→:1']);
    expect($('#home-keyboard').getAttribute('aria-hidden')).toBe('true');
    expect(keyHighlights(homeBindings(list(binding('speak', 'f13'), binding('ask', 'delete', 'home'))))).toEqual(new Map([['Ctrl R', 'translate'], ['Shift R', 'translate']]));
  });

  it('is drawn again from the preference copy after a synchronisation and after the keys group changed something', () => {
    const program = new FakeProgram();
    document.body.innerHTML = '<section id="tab-home"></section>';
    new HomePage($('#tab-home'), program.context());
    expect(program.synced.map((s) => [...s.keys])).toEqual([['windows_keyboard_scheme', 'input_bindings']]);
    program.prefs.windows_keyboard_scheme = 'left';
    program.synced[0].redraw();
    expect($('#home-slogan').textContent).toBe('按一下「左 Alt」说话，再按一下成文');
    program.prefs.voice_trigger_mode = 'hold';
    program.notices.get(KEY_LEGEND_REFRESH)!();
    expect($('#home-slogan').textContent).toBe('按住「左 Alt」说话，松开成文');
  });
});

describe('level bars', () => {
  it.each([
    [0, Array(12).fill('0.140')],
    [0.3, ['1.000', '1.000', '1.000', '0.600', ...Array(8).fill('0.140')]],
    [0.43, [...Array(5).fill('1.000'), '0.160', ...Array(6).fill('0.140')]],
    [1, Array(12).fill('1.000')],
    [Number.NaN, Array(12).fill('0.140')],
    [7, Array(12).fill('1.000')],
  ])('level %s', (level, opacities) => {
    expect(barOpacities(level)).toEqual(opacities);
  });
});

describe('statistics', () => {
  it.each([
    { name: 'no history', items: [], total: '0', saved: '0 分钟' },
    { name: '1800 characters', items: [item('success', 1000), item('success', 800)], total: '1,800', saved: '约 20 分钟' },
    { name: '5400 characters', items: [item('success', 5400)], total: '5,400', saved: '约 1 小时 0 分' },
    { name: 'under a minute', items: [item('success', 80)], total: '80', saved: '1 分钟以内' },
    {
      name: 'failed items and unusable counts are not counted',
      items: [item('failed', 900), item('success', null), item('success', -5), item('success', Number.NaN), item('success', Infinity), item('success', '90'), item('success', 60)],
      total: '60',
      saved: '1 分钟以内',
    },
    { name: 'only unusable items count as none', items: [item('success', 0), item('failed', 120)], total: '0', saved: '0 分钟' },
  ])('$name', ({ items, total, saved }) => {
    expect(homeStats(items)).toEqual({ total, saved });
  });

  it('reads "累计 0 字 · 已省下 0 分钟" with no history; a changed value flashes 500 ms, an unchanged one is left alone', () => {
    vi.useFakeTimers();
    try {
      const program = new FakeProgram();
      document.body.innerHTML = '<section id="tab-home"></section>';
      const page = new HomePage($('#tab-home'), program.context());
      expect($('.home-stats').textContent).toBe('累计 0 字 · 已省下 0 分钟');
      const total = $('#home-total-chars');
      const saved = $('#home-saved-time');
      page.refreshHomeStats([]);
      expect([total.classList.contains('flash'), saved.classList.contains('flash')]).toEqual([false, false]);

      page.refreshHomeStats([item('success', 1800)]);
      expect($('.home-stats').textContent).toBe('累计 1,800 字 · 已省下 约 20 分钟');
      expect([total.classList.contains('flash'), saved.classList.contains('flash')]).toEqual([true, true]);
      vi.advanceTimersByTime(499);
      expect(total.classList.contains('flash')).toBe(true);
      vi.advanceTimersByTime(1);
      expect(total.classList.contains('flash')).toBe(false);

      // 1801 saves the same 20 minutes: only the total changes.
      const savedNode = saved.firstChild;
      page.refreshHomeStats([item('success', 1800), item('success', 1)]);
      expect([total.classList.contains('flash'), saved.classList.contains('flash')]).toEqual([true, false]);
      expect(saved.firstChild).toBe(savedNode);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('microphone check', () => {
  let program: FakeProgram;
  let shown: Array<{ at: number; mode: CheckMode; hint: string }>;
  let levels: number[];
  let check: MicCheck;
  let startedAt: number;
  let warn: ReturnType<typeof vi.spyOn>;

  beforeEach(() => {
    vi.useFakeTimers();
    startedAt = Date.now();
    program = new FakeProgram();
    shown = [];
    levels = [];
    check = new MicCheck({
      invoke: program.invoke,
      listen: program.listen,
      show: (mode, hint) => shown.push({ at: Date.now() - startedAt, mode, hint }),
      level: (l) => levels.push(l),
    });
    warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(() => {
    warn.mockRestore();
    vi.useRealTimers();
  });

  const listening = async () => {
    check.click();
    await settle();
    expect(check.mode).toBe('listening');
  };

  it('reads the stored device, subscribes before starting, counts down from 6 every 250 ms and judges a 0.1 peak a success', async () => {
    program.prefs = { mic_device_id: 'dev-usb' };
    check.click();
    expect(shown.at(-1)).toMatchObject({ mode: 'requesting', hint: '正在请求麦克风权限…' });
    await settle();
    expect(program.names()).toEqual(['get_preferences', 'start_microphone_level_probe']);
    expect(program.calls[1].args).toEqual({ deviceId: 'dev-usb' });
    expect(program.listeningAtStart).toEqual([true]);
    program.level(1, 0.3, 0.1);
    expect(levels.at(-1)).toBe(0.3);

    vi.advanceTimersByTime(6000);
    const counts = shown.filter((s) => s.mode === 'listening').map((s) => [s.at, Number(/（(\d+)s）/.exec(s.hint)![1])]);
    // The first at the start, then one every 250 ms: the ceiling of the seconds left.
    expect(counts).toHaveLength(25);
    for (const [at, count] of counts) expect(count).toBe(Math.max(0, Math.ceil((6000 - at) / 1000)));
    expect(counts.filter(([at]) => at < 1000).every(([, c]) => c === 6)).toBe(true);
    expect(counts.find(([at]) => at === 1000)![1]).toBe(5);
    expect(counts.at(-1)).toEqual([6000, 0]);
    expect(shown.at(-1)).toMatchObject({ at: 6000, mode: 'success', hint: '麦克风正常' });
    expect(program.names().at(-1)).toBe('stop_microphone_level_probe');
    expect(program.handler).toBeNull();
    expect(levels.at(-1)).toBe(0);

    vi.advanceTimersByTime(1999);
    expect(check.mode).toBe('success');
    vi.advanceTimersByTime(1);
    expect(shown.at(-1)).toMatchObject({ mode: 'idle', hint: '点一下，试试麦克风' });
  });

  it('a peak of 0.099 is silence; an empty or unreadable stored device is the system default', async () => {
    program.prefs = { mic_device_id: '' };
    await listening();
    expect(program.calls[1].args).toEqual({ deviceId: null });
    program.level(1, 0.099, 0.099);
    vi.advanceTimersByTime(6000);
    expect(shown.at(-1)).toMatchObject({ mode: 'silent', hint: '没听到声音，再试一次' });
    vi.advanceTimersByTime(2000);
    expect(check.mode).toBe('idle');

    program.calls = [];
    program.failing.set('get_preferences', 'store closed');
    await listening();
    expect(program.calls[1].args).toEqual({ deviceId: null });
  });

  it('counts only its own probe once its id is known, and a click while listening ends it at once with the peak so far', async () => {
    const start = program.hold('start_microphone_level_probe');
    check.click();
    await settle();
    program.level(1, 0.9, 0.9); // before the start answered: not yet its probe
    start.resolve(4);
    await settle();
    program.level(5, 0.9, 0.9); // another probe
    expect(levels.every((l) => l === 0)).toBe(true);
    program.level(4, 0.5, 0.2);
    vi.advanceTimersByTime(1200);
    check.click();
    expect(shown.at(-1)).toMatchObject({ at: 1200, mode: 'success' });
    expect(program.names().at(-1)).toBe('stop_microphone_level_probe');
    // Ended: its timers are gone and later events change nothing.
    vi.advanceTimersByTime(1000);
    expect(shown.filter((s) => s.mode === 'listening').every((s) => s.at <= 1000)).toBe(true);
  });

  it('ignores a click while requesting, and a second check cannot start while one runs', async () => {
    const prefs = program.hold('get_preferences');
    check.click();
    check.click();
    void check.start();
    expect(program.names()).toEqual(['get_preferences']);
    prefs.resolve({});
    await settle();
    expect(program.names()).toEqual(['get_preferences', 'start_microphone_level_probe']);
  });

  it('a failed subscription is "no access", a failed start "not found"; each logged, shown 3 s, then idle', async () => {
    program.listenFails = true;
    check.click();
    await settle();
    expect(shown.at(-1)).toMatchObject({ mode: 'denied', hint: '无法访问麦克风' });
    expect(warn).toHaveBeenCalledWith(LISTEN_FAILED_LINE);
    expect(program.names()).not.toContain('start_microphone_level_probe');
    vi.advanceTimersByTime(2999);
    expect(check.mode).toBe('denied');
    vi.advanceTimersByTime(1);
    expect(check.mode).toBe('idle');

    program.listenFails = false;
    program.failing.set('start_microphone_level_probe', 'no probe');
    check.click();
    await settle();
    expect(shown.at(-1)).toMatchObject({ mode: 'denied', hint: '未检测到麦克风设备' });
    expect(warn).toHaveBeenCalledWith(START_FAILED_LINE);
    expect(program.handler).toBeNull();
    vi.advanceTimersByTime(3000);
    expect(check.mode).toBe('idle');
  });

  it('a check finished while its start is on the way stops the probe that start began', async () => {
    const start = program.hold('start_microphone_level_probe');
    check.click();
    await settle();
    check.finish(); // the picker opened, say
    expect(check.mode).toBe('idle');
    const stopsBefore = program.names().filter((n) => n === 'stop_microphone_level_probe').length;
    start.resolve(9);
    await settle();
    expect(program.names().filter((n) => n === 'stop_microphone_level_probe').length).toBe(stopsBefore + 1);
    expect(check.mode).toBe('idle');
    expect(program.handler).toBeNull();
    vi.advanceTimersByTime(7000);
    expect(check.mode).toBe('idle');
  });

  it('a check replaced while reading the device or subscribing goes no further', async () => {
    const prefs = program.hold('get_preferences');
    check.click();
    check.finish();
    prefs.resolve({});
    await settle();
    expect(program.names()).toEqual(['get_preferences', 'stop_microphone_level_probe']);

    // Replaced by a new check while the old one waited for its subscription.
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const listen = program.listen;
    program.listen = (async (...args: Parameters<typeof listen>) => {
      await gate;
      return listen(...args);
    }) as typeof listen;
    (check as unknown as { deps: { listen: typeof listen } }).deps.listen = program.listen;
    check.click();
    await settle();
    check.finish();
    program.calls = [];
    release();
    await settle();
    expect(program.names()).not.toContain('start_microphone_level_probe');
    expect(program.handler).toBeNull();
  });
});

describe('the home page in its frame', () => {
  it('shows the live state in its own pill, ends a check on calibrate and opens the picker', async () => {
    const program = new FakeProgram();
    document.body.innerHTML = '<section id="tab-home"></section>';
    const page = new HomePage($('#tab-home'), program.context());
    for (const id of ['home-status-dot', 'home-state-label', 'home-mic-visualizer', 'home-mic-hint', 'home-mic-calibrate', 'home-total-chars', 'home-saved-time']) {
      expect(document.querySelectorAll(`#${id}`), id).toHaveLength(1);
    }
    expect($('#home-state-label').hasAttribute('data-live-state-label')).toBe(true);
    expect($('#home-status-dot').hasAttribute('data-live-state-dot')).toBe(true);
    expect($('#home-mic-visualizer').getAttribute('aria-label')).toBe('试试麦克风：点击开始 6 秒声音检测');
    expect($('#home-mic-calibrate').title).toBe('打开麦克风设置弹窗，选择并校准设备');
    expect($('#home-mic-hint').textContent).toBe('点一下，试试麦克风');
    expect($('.home-slogan-sub').textContent).toBe('说任何语言，VOXELLA 都会自动整理成文字');

    $('#home-mic-visualizer').click();
    await settle();
    expect($('#home-mic-visualizer').dataset.mode).toBe('listening');
    program.level(1, 0.3, 0.5);
    expect([...document.querySelectorAll<HTMLElement>('.home-mic-bar')].map((b) => Number(b.style.opacity))).toEqual([1, 1, 1, 0.6, ...Array(8).fill(0.14)]);
    $('#home-mic-calibrate').click();
    expect(program.pickerOpened).toBe(1);
    expect(page.check.mode).toBe('success');
    expect(program.names().at(-1)).toBe('stop_microphone_level_probe');
  });

  it('ends a running check when the page is hidden, when it goes, and when the picker opens', async () => {
    const program = new FakeProgram();
    document.body.innerHTML = '<section id="tab-home"></section><div id="picker-host"></div>';
    const page = new HomePage($('#tab-home'), program.context());
    const picker = new MicrophoneDialog($('#picker-host'), {
      ...program.context(),
      invoke: (async () => []) as HomeContext['invoke'],
    } as never);
    const ends = [
      () => {
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
        document.dispatchEvent(new Event('visibilitychange'));
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
      },
      () => window.dispatchEvent(new Event('pagehide')),
      () => picker.open(),
    ];
    for (const end of ends) {
      $('#home-mic-visualizer').click();
      await settle();
      expect(page.check.mode).toBe('listening');
      end();
      expect(page.check.mode).toBe('silent');
      picker.close();
    }
    // Shown but not hidden: a visibility change alone ends nothing.
    $('#home-mic-visualizer').click();
    await settle();
    document.dispatchEvent(new Event('visibilitychange'));
    expect(page.check.mode).toBe('listening');
    page.check.finish();
  });
});
