import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setLocale, t } from '../../../lib/i18n';
import { LocalStore } from '../../../lib/local-store';
import type { ConfirmOptions } from '../settings/group-host';
import { ProgressOverlay, cleanNotes, type DownloadEvent } from './progress';
import { SCHEDULE_KEY, ScheduleStore, parseSchedule, type UpdateSchedule } from './schedule';
import { UpdateChecks, WAKE_EVENT, timerDelay, type UpdateDeps } from './update-checks';

const MIN = 60_000;
const HOUR = 60 * MIN;
const T0 = Date.UTC(2026, 11, 1, 9, 0, 0);

// The program as the update checks see it: an updater offering `release` (or failing), a status
// that is idle unless told otherwise, and a record of every call.
class FakeProgram {
  release: { version: string; body?: string } | null = null;
  checkError: string | null = null;
  downloadError: string | null = null;
  downloadEvents: DownloadEvent[] = [];
  states: string[] = [];
  calls: string[] = [];
  closed: number[] = [];
  restarts = 0;
  nextRid = 1;
  // While set, updater checks wait for releaseHeld().
  private held: Promise<void> | null = null;
  releaseHeld: () => void = () => {};
  channel: ((m: DownloadEvent) => void) | null = null;
  listenFails = false;
  listened: string[] = [];
  wake: (() => void) | null = null;

  invoke = async <T>(command: string, args?: Record<string, unknown>): Promise<T> => {
    this.calls.push(command);
    switch (command) {
      case 'plugin:updater|check': {
        if (this.held) await this.held;
        if (this.checkError) throw new Error(this.checkError);
        return (this.release ? { rid: this.nextRid++, currentVersion: '0.2.8', date: null, body: '', ...this.release } : null) as T;
      }
      case 'get_app_status':
        return { current_state: this.states.length > 1 ? this.states.shift() : (this.states[0] ?? 'idle') } as T;
      case 'plugin:updater|download_and_install':
        for (const m of this.downloadEvents) this.channel?.(m);
        if (this.downloadError) throw new Error(this.downloadError);
        return null as T;
      case 'plugin:process|restart':
        this.restarts += 1;
        return null as T;
      case 'plugin:resources|close':
        this.closed.push(Number(args?.rid));
        return null as T;
      default:
        throw new Error(`unexpected command ${command}`);
    }
  };

  hold(): void {
    this.held = new Promise<void>((resolve) => {
      this.releaseHeld = () => {
        this.held = null;
        resolve();
      };
    });
  }

  count(command: string): number {
    return this.calls.filter((c) => c === command).length;
  }
}

interface Rig {
  program: FakeProgram;
  checks: UpdateChecks;
  toasts: Array<[string, string]>;
  asked: ConfirmOptions[];
  answers: boolean[];
  overlaysDuringDownload: number[];
  restored: number;
  setNow(ms: number): void;
  schedule(): UpdateSchedule;
  deps: UpdateDeps;
}

function rig(options: { inside?: boolean; stored?: string } = {}): Rig {
  const program = new FakeProgram();
  if (options.stored !== undefined) localStorage.setItem(SCHEDULE_KEY, options.stored);
  const r: Rig = {
    program,
    toasts: [],
    asked: [],
    answers: [],
    overlaysDuringDownload: [],
    restored: 0,
    setNow: (ms) => vi.setSystemTime(ms),
    schedule: () => parseSchedule(localStorage.getItem(SCHEDULE_KEY)),
    checks: null as unknown as UpdateChecks,
    deps: null as unknown as UpdateDeps,
  };
  r.deps = {
    invoke: program.invoke,
    listen: async (event, handler) => {
      program.listened.push(event);
      if (program.listenFails) throw new Error('bridge closed');
      if (event === WAKE_EVENT) program.wake = handler;
      return () => {
        program.wake = null;
      };
    },
    channel: (onMessage) => {
      program.channel = (m) => {
        onMessage(m);
        r.overlaysDuringDownload.push(document.querySelectorAll('.voxella-update-overlay').length);
      };
      return { __channel: 1 };
    },
    insideProgram: () => options.inside ?? true,
    // The fake clock: it moves with the fake timers.
    now: () => Date.now(),
    doc: document,
    showToast: (code, message) => r.toasts.push([code, message]),
    confirmDialog: async (o) => {
      r.asked.push(o);
      return r.answers.shift() ?? false;
    },
    restoreMainWindow: async () => {
      r.restored += 1;
    },
    schedule: new ScheduleStore(new LocalStore(() => localStorage)),
  };
  r.checks = new UpdateChecks(r.deps);
  return r;
}

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  vi.setSystemTime(T0);
  document.body.innerHTML = '';
  localStorage.clear();
  await setLocale('en-US');
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('the stored schedule', () => {
  const DEFAULT = { nextCheckAt: 0, deferredVersion: null, deferredUntil: 0 };
  it.each<[string, string | null, UpdateSchedule]>([
    ['nothing', null, DEFAULT],
    ['an empty object', '{}', DEFAULT],
    ['text that is not JSON', 'not json', DEFAULT],
    ['a JSON array', '[1]', DEFAULT],
    ['a negative nextCheckAt', '{"nextCheckAt":-1,"deferredVersion":"1.2.3","deferredUntil":9}', DEFAULT],
    ['a nextCheckAt held as text', '{"nextCheckAt":"5"}', DEFAULT],
    ['an empty version', '{"nextCheckAt":5,"deferredVersion":"","deferredUntil":9}', { nextCheckAt: 5, deferredVersion: null, deferredUntil: 0 }],
    [
      'a version of 129 characters',
      JSON.stringify({ nextCheckAt: 5, deferredVersion: 'v'.repeat(129), deferredUntil: 9 }),
      { nextCheckAt: 5, deferredVersion: null, deferredUntil: 0 },
    ],
    [
      'a version of 128 characters',
      JSON.stringify({ nextCheckAt: 5, deferredVersion: 'v'.repeat(128), deferredUntil: 9 }),
      { nextCheckAt: 5, deferredVersion: 'v'.repeat(128), deferredUntil: 9 },
    ],
    ['a negative deferredUntil', '{"nextCheckAt":5,"deferredVersion":"1.2.3","deferredUntil":-3}', { nextCheckAt: 5, deferredVersion: '1.2.3', deferredUntil: 0 }],
    ['a null version with an end', '{"nextCheckAt":5,"deferredVersion":null,"deferredUntil":9}', { nextCheckAt: 5, deferredVersion: null, deferredUntil: 0 }],
  ])('reads %s', (_, text, expected) => {
    expect(parseSchedule(text)).toEqual(expected);
  });

  it('keeps the last good value while the storage cannot be read, and writes each change through', () => {
    let broken = false;
    const store = new ScheduleStore(
      new LocalStore(() => {
        if (broken) throw new Error('storage refused');
        return localStorage;
      }),
    );
    localStorage.setItem(SCHEDULE_KEY, '{"nextCheckAt":42,"deferredVersion":"1.0.0","deferredUntil":7}');
    expect(store.read().nextCheckAt).toBe(42);
    broken = true;
    expect(store.read()).toEqual({ nextCheckAt: 42, deferredVersion: '1.0.0', deferredUntil: 7 });
    // A write that cannot be stored is still what the page goes on with.
    store.update({ nextCheckAt: 50 });
    expect(store.read().nextCheckAt).toBe(50);
    broken = false;
    store.update({ nextCheckAt: 60 });
    expect(JSON.parse(localStorage.getItem(SCHEDULE_KEY)!)).toEqual({ nextCheckAt: 60, deferredVersion: '1.0.0', deferredUntil: 7 });
  });
});

describe('a check', () => {
  it('puts off a declined version for 24 hours, offers a newer one at once, and a manual check ignores the deferral', async () => {
    const r = rig();
    r.program.release = { version: '1.2.3' };
    r.answers.push(false);
    await r.checks.checkForUpdates('background');
    expect(r.asked).toHaveLength(1);
    expect(r.schedule()).toEqual({ nextCheckAt: T0 + 6 * HOUR, deferredVersion: '1.2.3', deferredUntil: T0 + 24 * HOUR });

    for (const at of [T0 + 6 * HOUR, T0 + 24 * HOUR - 1]) {
      r.setNow(at);
      await r.checks.checkForUpdates('background');
      expect(r.asked).toHaveLength(1);
      expect(r.schedule().nextCheckAt).toBe(at + 6 * HOUR);
    }
    // Each offer was released, asked or not.
    expect(r.program.closed).toEqual([1, 2, 3]);

    r.setNow(T0 + 24 * HOUR - 1);
    r.answers.push(false);
    await r.checks.checkForUpdates('manual');
    expect(r.asked).toHaveLength(2);

    r.program.release = { version: '1.2.4' };
    r.answers.push(false);
    await r.checks.checkForUpdates('startup');
    expect(r.asked.map((o) => o.message)).toEqual([
      t('update.foundMessage', { version: '1.2.3' }),
      t('update.foundMessage', { version: '1.2.3' }),
      t('update.foundMessage', { version: '1.2.4' }),
    ]);
    expect(r.asked[0]).toMatchObject({ title: t('update.foundTitle'), confirmLabel: t('update.confirmInstall'), cancelLabel: t('update.later') });

    r.setNow(T0 + 24 * HOUR);
    r.program.release = { version: '1.2.3' };
    r.answers.push(false);
    await r.checks.checkForUpdates('background');
    expect(r.asked).toHaveLength(4);
    expect(r.toasts).toEqual([]);
  });

  it('stays silent while the program is busy or a dialog is open, and retries in 5 minutes', async () => {
    const cases: Array<{ what: string; setUp: (r: Rig) => void }> = [
      { what: 'a recording', setUp: (r) => (r.program.states = ['recording']) },
      { what: 'a status that cannot be read', setUp: (r) => (r.program.states = ['']) },
      {
        what: 'an open confirmation',
        setUp: () => {
          const open = document.createElement('div');
          open.className = 'voxella-confirm-overlay';
          document.body.append(open);
        },
      },
    ];
    for (const { what, setUp } of cases) {
      document.body.innerHTML = '';
      localStorage.clear();
      const r = rig();
      r.program.release = { version: '1.2.3' };
      setUp(r);
      await r.checks.checkForUpdates('background');
      expect(r.asked, what).toEqual([]);
      expect(r.toasts, what).toEqual([]);
      expect(r.schedule().nextCheckAt, what).toBe(T0 + 5 * MIN);
      expect(r.program.closed, what).toEqual([1]);
      expect(r.restored, what).toBe(1);
    }
  });

  it('counts only the answer after the window came forward', async () => {
    const r = rig();
    r.program.release = { version: '1.2.3' };
    r.program.states = ['recording', 'idle'];
    await r.checks.checkForUpdates('background');
    expect(r.asked).toHaveLength(1);
  });

  it('answers busy when a task started while the question was up, and installs nothing', async () => {
    const r = rig();
    r.program.release = { version: '1.2.3' };
    r.program.states = ['idle', 'idle', 'recording'];
    r.answers.push(true);
    await r.checks.checkForUpdates('startup');
    expect(r.program.count('plugin:updater|download_and_install')).toBe(0);
    expect(r.schedule()).toMatchObject({ nextCheckAt: T0 + 5 * MIN, deferredVersion: null });
    expect(r.program.closed).toEqual([1]);
    expect(document.querySelector('.voxella-update-overlay')).toBeNull();
  });

  it('downloads with the overlay up, then restarts; the overlay goes and the offer is released', async () => {
    const r = rig();
    r.program.release = { version: '1.2.3' };
    r.program.downloadEvents = [{ event: 'Started', data: { contentLength: 8 } }, { event: 'Progress', data: { chunkLength: 8 } }, { event: 'Finished' }];
    r.answers.push(true);
    await r.checks.checkForUpdates('manual');
    expect(r.overlaysDuringDownload).toEqual([1, 1, 1]);
    expect(r.program.calls.slice(-3)).toEqual(['plugin:updater|download_and_install', 'plugin:process|restart', 'plugin:resources|close']);
    expect(r.program.restarts).toBe(1);
    expect(document.querySelector('.voxella-update-overlay')).toBeNull();
    expect(r.program.closed).toEqual([1]);
  });

  it('retries a failed download in an hour with the overlay gone and the offer released', async () => {
    for (const mode of ['manual', 'background'] as const) {
      localStorage.clear();
      const r = rig();
      r.program.release = { version: '1.2.3' };
      r.program.downloadError = 'the update is signed by another key';
      r.program.downloadEvents = [{ event: 'Started', data: { contentLength: null } }];
      r.answers.push(true);
      await r.checks.checkForUpdates(mode);
      expect(r.overlaysDuringDownload, mode).toEqual([1]);
      expect(document.querySelector('.voxella-update-overlay'), mode).toBeNull();
      expect(r.program.closed, mode).toEqual([1]);
      expect(r.program.restarts, mode).toBe(0);
      expect(r.schedule().nextCheckAt, mode).toBe(T0 + HOUR);
      expect(r.toasts, mode).toEqual(mode === 'manual' ? [['ERR_UPDATE', t('update.failed')]] : []);
    }
  });

  it('reports each outcome of a manual check and none of an automatic one', async () => {
    const cases: Array<{ what: string; inside?: boolean; checkError?: string; toast: [string, string] | null; next: number }> = [
      { what: 'no update', toast: ['UPDATE', t('update.upToDate')], next: T0 + 6 * HOUR },
      { what: 'a failed check', checkError: 'manifest unreadable', toast: ['ERR_UPDATE', t('update.failed')], next: T0 + HOUR },
      // Outside the program no check ran at all: a failure, not "up to date", and nothing stored.
      { what: 'a plain browser', inside: false, toast: ['ERR_UPDATE', t('update.failed')], next: 7 },
    ];
    for (const { what, inside, checkError, toast, next } of cases) {
      for (const mode of ['manual', 'startup'] as const) {
        localStorage.setItem(SCHEDULE_KEY, '{"nextCheckAt":7,"deferredVersion":"1.0.0","deferredUntil":9}');
        const r = rig({ inside });
        r.program.checkError = checkError ?? null;
        await r.checks.checkForUpdates(mode);
        expect(r.toasts, `${what}, ${mode}`).toEqual(mode === 'manual' && toast ? [toast] : []);
        expect(r.schedule().nextCheckAt, `${what}, ${mode}`).toBe(next);
        if (what === 'no update') expect(r.schedule().deferredVersion).toBeNull();
        if (inside === false) expect(r.program.calls).toEqual([]);
      }
    }
  });

  it('runs one at a time: a second manual click says it is checking and starts nothing', async () => {
    const r = rig();
    r.program.hold();
    const first = r.checks.checkForUpdates('manual');
    await r.checks.checkForUpdates('manual');
    await r.checks.checkForUpdates('background');
    expect(r.toasts).toEqual([['UPDATE', t('update.checking')]]);
    r.program.releaseHeld();
    await first;
    expect(r.program.count('plugin:updater|check')).toBe(1);
    expect(r.toasts).toEqual([['UPDATE', t('update.checking')], ['UPDATE', t('update.upToDate')]]);
    // The mark is cleared afterwards.
    await r.checks.checkForUpdates('manual');
    expect(r.program.count('plugin:updater|check')).toBe(2);
  });

  it('shows the cleaned notes after a blank line', async () => {
    const r = rig();
    r.program.release = { version: '2.0.0', body: '  fixes \r\n\tmore\t\r\n' };
    await r.checks.checkForUpdates('manual');
    expect(r.asked[0].message).toBe(`${t('update.foundMessage', { version: '2.0.0' })}\n\nfixes\n\tmore`);
    r.program.release = { version: '2.0.0', body: ' \r\n ' };
    await r.checks.checkForUpdates('manual');
    expect(r.asked[1].message).toBe(t('update.foundMessage', { version: '2.0.0' }));
  });
});

describe('the scheduler', () => {
  it.each([
    [10_000, MIN],
    [30 * MIN, 15 * MIN],
    [2 * HOUR, 15 * MIN],
    [-5 * HOUR, MIN],
    [7 * MIN, 7 * MIN],
  ])('waits for a check due in %i ms for %i ms', (dueIn, delay) => {
    expect(timerDelay(T0 + dueIn, T0)).toBe(delay);
  });

  it('checks after the one-minute minimum when the stored schedule is unreadable, then every 6 hours', async () => {
    const r = rig({ stored: '{}' });
    r.checks.startUpdateChecks({ skipStartupCheck: true });
    await vi.advanceTimersByTimeAsync(MIN - 1);
    expect(r.program.count('plugin:updater|check')).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.program.count('plugin:updater|check')).toBe(1);
    // Not due yet: the timer re-arms every 15 minutes without checking.
    await vi.advanceTimersByTimeAsync(6 * HOUR - 1);
    expect(r.program.count('plugin:updater|check')).toBe(1);
    await vi.advanceTimersByTimeAsync(15 * MIN);
    expect(r.program.count('plugin:updater|check')).toBe(2);
    r.checks.stopUpdateChecks();
  });

  it('runs the start-up check whatever the schedule says, unless told to skip it', async () => {
    for (const skip of [false, true]) {
      const r = rig({ stored: JSON.stringify({ nextCheckAt: T0 + 5 * HOUR, deferredVersion: null, deferredUntil: 0 }) });
      r.checks.startUpdateChecks({ skipStartupCheck: skip });
      await vi.advanceTimersByTimeAsync(0);
      expect(r.program.count('plugin:updater|check'), `skip ${skip}`).toBe(skip ? 0 : 1);
      r.checks.stopUpdateChecks();
    }
  });

  it('follows the wake event and the window coming back only while a check is due, one check at a time', async () => {
    const r = rig({ stored: JSON.stringify({ nextCheckAt: T0 + HOUR, deferredVersion: null, deferredUntil: 0 }) });
    r.checks.startUpdateChecks({ skipStartupCheck: true });
    await vi.advanceTimersByTimeAsync(0);
    r.program.wake!();
    window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(0);
    expect(r.program.count('plugin:updater|check')).toBe(0);

    r.setNow(T0 + HOUR);
    r.program.hold();
    r.program.wake!();
    r.program.wake!();
    window.dispatchEvent(new Event('focus'));
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(0);
    expect(r.program.count('plugin:updater|check')).toBe(1);
    r.program.releaseHeld();
    await vi.advanceTimersByTimeAsync(0);
    expect(r.schedule().nextCheckAt).toBe(T0 + 7 * HOUR);

    // Stopped: nothing follows any more.
    r.checks.stopUpdateChecks();
    r.setNow(T0 + 8 * HOUR);
    window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(HOUR);
    expect(r.program.count('plugin:updater|check')).toBe(1);
  });

  it('runs on its timer when the wake event cannot be heard, and not at all outside the program', async () => {
    const heard = rig({ stored: '{}' });
    heard.program.listenFails = true;
    heard.checks.startUpdateChecks({ skipStartupCheck: true });
    await vi.advanceTimersByTimeAsync(MIN);
    expect(heard.program.count('plugin:updater|check')).toBe(1);
    heard.checks.stopUpdateChecks();

    const outside = rig({ stored: '{}', inside: false });
    outside.checks.startUpdateChecks({ skipStartupCheck: true });
    await vi.advanceTimersByTimeAsync(HOUR);
    window.dispatchEvent(new Event('focus'));
    expect(outside.program.calls).toEqual([]);
    expect(outside.program.listened).toEqual([]);
    outside.checks.stopUpdateChecks();
  });

  it('starting again stops the previous scheduler', async () => {
    const r = rig({ stored: '{}' });
    r.checks.startUpdateChecks({ skipStartupCheck: true });
    r.checks.startUpdateChecks({ skipStartupCheck: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(r.program.listened).toEqual([WAKE_EVENT, WAKE_EVENT]);
    r.checks.stopUpdateChecks();
    await vi.advanceTimersByTimeAsync(HOUR);
    expect(r.program.count('plugin:updater|check')).toBe(0);
  });
});

describe('the progress overlay', () => {
  const overlay = () => new ProgressOverlay(document);
  const text = () => document.querySelector('.update-progress-text')?.textContent;

  it('is a status carrying both dialog classes, indeterminate at first', () => {
    const o = overlay();
    expect(o.root.classList.contains('voxella-confirm-overlay')).toBe(true);
    expect(o.root.classList.contains('voxella-update-overlay')).toBe(true);
    expect(o.root.getAttribute('role')).toBe('status');
    expect(o.percent()).toBeNull();
    expect(text()).toBe(t('update.downloading'));
    o.remove();
    expect(document.querySelector('.voxella-update-overlay')).toBeNull();
  });

  it('shows the share downloaded, rounded half up and clamped', () => {
    const o = overlay();
    o.handle({ event: 'Started', data: { contentLength: 8 } });
    expect(o.percent()).toBe(0);
    expect(text()).toBe(`${t('update.downloading')} 0%`);
    o.handle({ event: 'Progress', data: { chunkLength: 1 } });
    expect(o.percent()).toBe(13);
    expect(text()).toBe(`${t('update.downloading')} 13%`);
    o.handle({ event: 'Progress', data: { chunkLength: 20 } });
    expect(o.percent()).toBe(100);
    o.handle({ event: 'Finished' });
    expect(text()).toBe(t('update.installing'));
  });

  it('stays indeterminate without a content length until Finished', () => {
    for (const contentLength of [null, 0, undefined]) {
      document.body.innerHTML = '';
      const o = overlay();
      o.handle({ event: 'Started', data: { contentLength } });
      o.handle({ event: 'Progress', data: { chunkLength: 500 } });
      expect(o.percent(), String(contentLength)).toBeNull();
      expect(text()).toBe(t('update.downloading'));
      o.handle({ event: 'Finished' });
      expect(o.percent()).toBe(100);
      expect(text()).toBe(t('update.installing'));
    }
  });

  it.each([
    ['a \r\nb\t', 'a\nb'],
    ['  x  \r\n\r\n  y \t ', 'x\n\n  y'],
    ['', ''],
    ['a'.repeat(360), 'a'.repeat(360)],
    ['a'.repeat(400), `${'a'.repeat(360)}…`],
    [`${'a'.repeat(355)}     ${'b'.repeat(40)}`, `${'a'.repeat(355)}…`],
  ])('cleans the notes %j', (notes, shown) => {
    expect(cleanNotes(notes)).toBe(shown);
  });
});
