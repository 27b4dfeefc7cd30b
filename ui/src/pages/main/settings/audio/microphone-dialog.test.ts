import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SettingsGroupContext } from '../group-host';
import { settingsGroup } from '../group-host';
import { AudioGroup } from './audio-group';
import type { FrameScheduler } from './meter';
import { addProbeNeighbour, closeMicrophonePicker, openMicrophonePicker, SILENCE_TIMEOUT_MS, type AudioInputDevice } from './microphone-dialog';
import { deferred, type Deferred } from '../../../../lib/testing/deferred';


const DESK: AudioInputDevice = { id: 'dev-desk', name: 'Desk Mic', display_name: 'Desk Mic · 1a2b', manufacturer: 'Maker', interface_type: 'usb', is_default: true };
const HEADSET: AudioInputDevice = { id: 'dev-headset', name: 'Headset', display_name: null, manufacturer: null, interface_type: 'bluetooth', is_default: false };

// A program that answers the dialog's commands, records them in order and can hold an answer back.
class FakeProgram {
  calls: Array<{ cmd: string; args?: Record<string, unknown> }> = [];
  devices: AudioInputDevice[] = [DESK, HEADSET];
  stored: Record<string, unknown> = { mic_device_id: null };
  nextProbeId = 1;
  failing = new Map<string, string>();
  held = new Map<string, Deferred<unknown>[]>();
  handlers = new Map<string, (e: { event: string; payload: unknown; source: string | null }) => void>();
  toasts: Array<[string, string]> = [];
  synced: Array<() => void> = [];
  preferences: Record<string, unknown> = {};

  hold(cmd: string): Deferred<unknown> {
    const d = deferred<unknown>();
    this.held.set(cmd, [...(this.held.get(cmd) ?? []), d]);
    return d;
  }

  context(): SettingsGroupContext {
    return {
      invoke: (async (cmd: string, args?: Record<string, unknown>) => {
        this.calls.push({ cmd, args });
        const queue = this.held.get(cmd);
        if (queue && queue.length > 0) return queue.shift()!.promise;
        const failure = this.failing.get(cmd);
        if (failure) throw new Error(failure);
        switch (cmd) {
          case 'list_audio_input_devices':
            return this.devices;
          case 'get_preferences':
            return { ...this.stored };
          case 'start_microphone_level_probe':
            return this.nextProbeId++;
          case 'set_microphone_device':
            this.stored.mic_device_id = args?.deviceId ?? null;
            return null;
          default:
            return null;
        }
      }) as SettingsGroupContext['invoke'],
      listen: (async (event: string, handler: (e: { event: string; payload: unknown; source: string | null }) => void) => {
        this.handlers.set(event, handler);
        return () => this.handlers.delete(event);
      }) as unknown as SettingsGroupContext['listen'],
      emit: (async () => {}) as SettingsGroupContext['emit'],
      showToast: (code, message) => this.toasts.push([code, message]),
      confirmDialog: async () => true,
      preferences: () => this.preferences,
      onPreferencesSynced: (_keys, redraw) => this.synced.push(redraw),
      notify: () => {},
      onNotice: () => {},
      appVersion: () => '0.0.0-test',
    };
  }

  level(probe_id: number, level: number, peak: number): void {
    this.handlers.get('microphone_probe_level')?.({ event: 'microphone_probe_level', payload: { probe_id, device_id: null, level, peak }, source: null });
  }

  names(): string[] {
    return this.calls.map((c) => c.cmd);
  }
}

const frames: FrameScheduler = { request: () => 0, cancel: () => {} };
const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};
const $ = (selector: string) => document.querySelector<HTMLElement>(selector);
const item = (id: string) => $(`.mic-item[data-device-id="${id}"]`)!;
const status = (id: string) => item(id).querySelector('.mic-item-status')!.textContent;
const labels = () => [...document.querySelectorAll('.mic-item-label')].map((n) => n.textContent);

let program: FakeProgram;
let group: AudioGroup;

async function openDialog(): Promise<void> {
  $('#mic-current-display')!.click();
  await settle();
}

// Mounts the group again with animation frames run by hand and opens the dialog; answers the
// frames waiting to run.
async function openWithHandFrames(): Promise<Array<(now: number) => void>> {
  const pending: Array<(now: number) => void> = [];
  const hand: FrameScheduler = { request: (cb) => pending.push(cb), cancel: () => pending.splice(0) };
  group.dialog.close();
  document.body.innerHTML = '<div id="settings-audio"></div>';
  group = new AudioGroup($('#settings-audio')!, program.context(), { frames: hand });
  await openDialog();
  return pending;
}

beforeEach(() => {
  vi.useFakeTimers();
  document.body.innerHTML = '<div id="settings-audio"></div>';
  program = new FakeProgram();
  group = new AudioGroup($('#settings-audio')!, program.context(), { frames });
});
afterEach(() => {
  group.dialog.close();
  vi.useRealTimers();
});

describe('microphone row and dialog', () => {
  it('lists the system default first, then each device with its label, details and a 12-bar meter', async () => {
    expect($('#mic-current-display')!.textContent).toBe('自动检测（系统默认）');
    expect($('#microphone-modal-backdrop')!.hidden).toBe(true);
    const held = program.hold('list_audio_input_devices');
    await openDialog();
    expect($('.mic-placeholder')!.textContent).toBe('加载设备列表...');
    expect($('#mic-modal-title')!.textContent).toBe('🎙 麦克风');
    held.resolve([DESK, HEADSET]);
    await settle();

    expect(labels()).toEqual(['自动检测（系统默认）', 'Desk Mic · 1a2b', 'Headset']);
    const metas = [...document.querySelectorAll('.mic-item')].map((n) => n.querySelector('.mic-item-meta')?.textContent ?? null);
    expect(metas).toEqual(['随系统默认设备切换', '当前系统默认 · USB · Maker', '蓝牙']);
    for (const node of document.querySelectorAll('.mic-item')) expect(node.querySelectorAll('.mic-meter-bar')).toHaveLength(12);
    // Nothing stored: the system default is selected, probed with null after the subscription.
    expect(program.names()).toEqual(['list_audio_input_devices', 'get_preferences', 'start_microphone_level_probe']);
    expect(program.handlers.has('microphone_probe_level')).toBe(true);
    expect(program.calls[2].args).toEqual({ deviceId: null });
    expect(item('').classList.contains('stored')).toBe(true);
    expect(status('')).toBe('正在检测…');
  });

  it('counts only its own probe, turns active on a 0.1 peak and tells silence after 4 s', async () => {
    program.stored.mic_device_id = 'dev-desk';
    await openDialog();
    expect(program.calls.at(-1)!.args).toEqual({ deviceId: 'dev-desk' });
    expect(item('dev-desk').classList.contains('stored')).toBe(true);

    program.level(7, 0.9, 0.9); // another probe's event
    expect(status('dev-desk')).toBe('正在检测…');
    program.level(1, 0.05, 0.09);
    expect(status('dev-desk')).toBe('正在检测…');
    vi.advanceTimersByTime(SILENCE_TIMEOUT_MS - 1);
    expect(status('dev-desk')).toBe('正在检测…');
    vi.advanceTimersByTime(1);
    expect(status('dev-desk')).toBe('没听到 Desk Mic · 1a2b 的声音，再试一次或换一支');
    program.level(1, 0.2, 0.1);
    expect(status('dev-desk')).toBe('检测到声音');

    // Another item: a new probe, the old one's events no longer count.
    item('dev-headset').click();
    await settle();
    expect(status('dev-desk')).toBe('');
    expect(status('dev-headset')).toBe('正在检测…');
    program.level(1, 0.5, 0.5);
    expect(status('dev-headset')).toBe('正在检测…');
    program.level(2, 0.5, 0.5);
    expect(status('dev-headset')).toBe('检测到声音');
    vi.advanceTimersByTime(SILENCE_TIMEOUT_MS);
    expect(status('dev-headset')).toBe('检测到声音'); // the timer was cancelled
  });

  it('moves the meter of the selected item towards the level, frame by frame', async () => {
    const pending = await openWithHandFrames();
    const meter = () => item('').querySelector<HTMLElement>('.mic-meter')!;
    program.level(1, 1, 1);
    let now = 0;
    for (let i = 0; i < 30 && pending.length > 0; i++) pending.shift()!((now += 16));
    expect(Number(meter().dataset.level)).toBeGreaterThan(0.99);
    expect(meter().querySelectorAll('.mic-meter-bar.lit')).toHaveLength(12);
    expect(item('dev-desk').querySelectorAll('.mic-meter-bar.lit')).toHaveLength(0);
  });

  it('names a nameless microphone in the silence text and shows a refused start', async () => {
    program.devices = [{ id: 'x', name: '', display_name: '' }];
    await openDialog();
    program.failing.set('start_microphone_level_probe', 'device busy');
    item('x').click();
    await settle();
    expect(status('x')).toBe('无法访问，请试试其他麦克风');
    program.failing.clear();
    item('x').click();
    await settle();
    vi.advanceTimersByTime(SILENCE_TIMEOUT_MS);
    expect(status('x')).toBe('没听到 自动检测（系统默认） 的声音，再试一次或换一支');
  });

  it('runs starts and stops through one queue and ignores a choice while a start is pending', async () => {
    const start = program.hold('start_microphone_level_probe');
    await openDialog();
    item('dev-headset').click(); // ignored: the first start has not answered
    await settle();
    $('#mic-modal-close')!.click();
    await settle();
    expect(program.names().filter((n) => n.endsWith('_probe'))).toEqual(['start_microphone_level_probe']);
    start.resolve(1);
    await settle();
    // The late probe is stopped again, and the close's own stop comes after it, never before the start.
    const probes = program.names().filter((n) => n.endsWith('_probe'));
    expect(probes[0]).toBe('start_microphone_level_probe');
    expect(probes.slice(1).every((n) => n === 'stop_microphone_level_probe')).toBe(true);
    expect(probes.length).toBeGreaterThan(1);
    expect(program.calls.filter((c) => c.cmd === 'start_microphone_level_probe')).toHaveLength(1);
  });

  it('drops a list answer of an earlier opening', async () => {
    const first = program.hold('list_audio_input_devices');
    await openDialog();
    group.dialog.close();
    await settle();
    await openDialog();
    expect(labels()).toEqual(['自动检测（系统默认）', 'Desk Mic · 1a2b', 'Headset']);
    first.resolve([{ id: 'old', name: 'Old Mic' }]);
    await settle();
    expect(labels()).toEqual(['自动检测（系统默认）', 'Desk Mic · 1a2b', 'Headset']);
    expect(program.calls.filter((c) => c.cmd === 'start_microphone_level_probe')).toHaveLength(1);
  });

  it('shows a failed listing, and refresh reloads from the stored device and probes again', async () => {
    program.failing.set('list_audio_input_devices', 'host gone');
    await openDialog();
    expect($('.mic-placeholder')!.textContent).toBe('获取设备列表失败 · 请稍后重试');
    expect(program.names()).not.toContain('start_microphone_level_probe');

    program.failing.clear();
    program.stored.mic_device_id = 'dev-headset';
    $('#mic-refresh')!.click();
    await settle();
    item('dev-desk').click();
    await settle();
    expect(program.calls.at(-1)!.args).toEqual({ deviceId: 'dev-desk' });
    program.calls = [];
    $('#mic-refresh')!.click();
    await settle();
    expect(program.names()).toEqual(['stop_microphone_level_probe', 'list_audio_input_devices', 'get_preferences', 'start_microphone_level_probe']);
    expect(program.calls.at(-1)!.args).toEqual({ deviceId: 'dev-headset' });
    expect(item('dev-headset').classList.contains('active')).toBe(true);
  });

  it('stores the chosen microphone or the system default, closing either way', async () => {
    await openDialog();
    item('dev-desk').click();
    await settle();
    $('#mic-use-selected')!.click();
    await settle();
    expect(program.calls).toContainEqual({ cmd: 'set_microphone_device', args: { deviceId: 'dev-desk' } });
    expect(program.toasts.at(-1)).toEqual(['MIC_OK', '✅ 麦克风已设为: Desk Mic · 1a2b']);
    expect($('#mic-current-display')!.textContent).toBe('🟢 Desk Mic · 1a2b');
    expect(program.preferences.mic_device_id).toBe('dev-desk');
    expect($('#microphone-modal-backdrop')!.hidden).toBe(true);
    expect(program.names().at(-1)).toBe('stop_microphone_level_probe');
    expect(program.handlers.has('microphone_probe_level')).toBe(false);

    await openDialog();
    $('#mic-use-default')!.click();
    await settle();
    expect(program.calls).toContainEqual({ cmd: 'set_microphone_device', args: { deviceId: null } });
    expect(program.toasts.at(-1)).toEqual(['MIC_OK', '✅ 麦克风已设为：自动检测（系统默认）']);
    expect($('#mic-current-display')!.textContent).toBe('🟢 自动检测（系统默认）');
    expect($('#microphone-modal-backdrop')!.hidden).toBe(true);
  });

  it('a refused choice toasts the refusal, closes and changes nothing', async () => {
    program.failing.set('set_microphone_device', 'preference cannot change while a task is active');
    program.preferences.mic_device_id = null;
    await openDialog();
    item('dev-headset').click();
    await settle();
    $('#mic-use-selected')!.click();
    await settle();
    expect(program.toasts.at(-1)).toEqual(['MIC_ERR', '设置失败: preference cannot change while a task is active']);
    expect(program.preferences.mic_device_id).toBe(null);
    expect($('#mic-current-display')!.textContent).toBe('自动检测（系统默认）');
    expect($('#microphone-modal-backdrop')!.hidden).toBe(true);
  });

  it('closes on ×, backdrop and Escape, stopping its probe before the neighbours go on', async () => {
    const seen: string[] = [];
    const remove = addProbeNeighbour({ stop: () => seen.push('stop'), resume: () => seen.push('resume') });
    try {
      for (const close of [
        () => $('#mic-modal-close')!.click(),
        () => $('#microphone-modal-backdrop')!.click(),
        () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })),
        () => settingsGroup('audio')!.closed!(), // the settings dialog closed
      ]) {
        // Mounted as the settings dialog mounts it.
        group.dialog.close();
        document.body.innerHTML = '<div id="settings-audio"></div>';
        settingsGroup('audio')!.mount($('#settings-audio')!, program.context());
        await openDialog();
        expect(seen.at(-1)).toBe('stop');
        program.calls = [];
        close();
        expect($('#microphone-modal-backdrop:not([hidden])')).toBeNull();
        await settle();
        expect(program.names()).toEqual(['stop_microphone_level_probe']);
        expect(seen.at(-1)).toBe('resume');
      }
      // A click inside the dialog is not a click on the backdrop.
      await openDialog();
      $('.mic-desc')!.click();
      expect($('#microphone-modal-backdrop')!.hidden).toBe(false);
      settingsGroup('audio')!.closed!();
    } finally {
      remove();
    }
  });

  it("fills the shell's picker element, and a close after the frame hid it still stops the probe", async () => {
    group.dialog.close();
    document.body.innerHTML = '<div id="app"><div id="microphone-modal-backdrop" class="modal-backdrop" hidden></div></div><div id="settings-audio"></div>';
    const placed = $('#microphone-modal-backdrop')!;
    group = new AudioGroup($('#settings-audio')!, program.context(), { frames });
    expect(document.querySelectorAll('#microphone-modal-backdrop')).toHaveLength(1);
    expect(placed.querySelector('#mic-device-list')).not.toBeNull();
    await openDialog();
    item('dev-headset').click();
    await settle();
    expect(placed.dataset.selectedDevice).toBe('dev-headset');
    program.calls = [];
    placed.hidden = true; // the frame's own close of the picker
    group.dialog.close();
    await settle();
    expect(program.names()).toEqual(['stop_microphone_level_probe']);
  });

  it('follows the stored device after a synchronisation and closes a dialog showing another', async () => {
    expect(program.synced).toHaveLength(1);
    await openDialog();
    expect(group.dialog.selection).toBe(null);
    program.preferences.mic_device_id = 'dev-desk'; // the tray popup chose another device
    program.synced[0]();
    await settle();
    expect(group.dialog.isOpen).toBe(false);
    expect($('#mic-current-display')!.textContent).toBe('Desk Mic · 1a2b');

    program.preferences.mic_device_id = 'gone';
    program.synced[0]();
    await settle();
    expect($('#mic-current-display')!.textContent).toBe('已选择麦克风');
    program.preferences.mic_device_id = '';
    program.synced[0]();
    await settle();
    expect($('#mic-current-display')!.textContent).toBe('自动检测（系统默认）');

    // The same selection stays open and marks the stored one.
    program.stored.mic_device_id = 'dev-headset';
    await openDialog();
    program.preferences.mic_device_id = 'dev-headset';
    program.synced[0]();
    await settle();
    expect(group.dialog.isOpen).toBe(true);
    expect(item('dev-headset').classList.contains('stored')).toBe(true);
  });

  it('a stored device that is not listed marks nothing and is still probed', async () => {
    program.stored.mic_device_id = 'unplugged';
    await openDialog();
    expect(document.querySelectorAll('.mic-item.stored, .mic-item.active')).toHaveLength(0);
    expect(program.calls.at(-1)).toEqual({ cmd: 'start_microphone_level_probe', args: { deviceId: 'unplugged' } });
  });

  it('shows a device name as text, never as markup', async () => {
    program.devices = [{ id: 'evil', name: '<img src=x onerror=alert(1)>', manufacturer: '<b>m</b>' }];
    await openDialog();
    expect(labels()[1]).toBe('<img src=x onerror=alert(1)>');
    expect(item('evil').querySelector('.mic-item-meta')!.textContent).toBe('<b>m</b>');
    expect(document.querySelector('#microphone-modal-backdrop img, #microphone-modal-backdrop b')).toBeNull();
  });
});

describe('the page\'s one picker', () => {
  it('fills the shell\'s empty place, so the page holds one picker element, and opens and closes by the page functions', async () => {
    group.dialog.close();
    document.body.innerHTML = '<div id="microphone-modal-backdrop" class="modal-backdrop" hidden></div><div id="settings-audio"></div>';
    const place = $('#microphone-modal-backdrop')!;
    group = new AudioGroup($('#settings-audio')!, program.context(), { frames });
    expect(document.querySelectorAll('#microphone-modal-backdrop')).toHaveLength(1);
    expect(group.dialog.backdrop).toBe(place);
    openMicrophonePicker(document);
    await settle();
    expect(place.hidden).toBe(false);
    expect(program.names()).toContain('start_microphone_level_probe');
    expect(closeMicrophonePicker(document)).toBe(true);
    expect(closeMicrophonePicker(document)).toBe(false);
    expect(place.hidden).toBe(true);
  });

  it('first frame from 0 toward 0.5 shows 0.189 on the row; after a drop the meter comes to rest at 0', async () => {
    const pending = await openWithHandFrames();
    const meter = () => item('').querySelector<HTMLElement>('.mic-meter')!;
    program.level(1, 0.5, 0.5);
    pending.shift()!(1000);
    expect(meter().dataset.level).toBe('0.189');
    let now = 1000;
    for (let i = 0; i < 10; i++) pending.shift()?.((now += 16));
    program.level(1, 0, 0);
    for (let i = 0; i < 400 && pending.length > 0; i++) pending.shift()!((now += 16));
    expect(pending).toHaveLength(0);
    expect(meter().dataset.level).toBe('0.000');
    expect(meter().querySelectorAll('.mic-meter-bar.lit')).toHaveLength(0);
  });

  it('"Use this microphone" right after opening stores the preferred device again and closes, naming it on the row', async () => {
    program.stored.mic_device_id = 'dev-desk';
    await openDialog();
    $('#mic-use-selected')!.click();
    await settle();
    expect(program.calls.filter((c) => c.cmd === 'set_microphone_device')).toEqual([{ cmd: 'set_microphone_device', args: { deviceId: 'dev-desk' } }]);
    expect($('#mic-current-display')!.textContent).toBe('🟢 Desk Mic · 1a2b');
    expect(group.dialog.isOpen).toBe(false);
    // The program tells every window of the stored choice, this one too: the line stays as chosen
    // until the device changes elsewhere.
    program.synced[0]();
    await settle();
    expect($('#mic-current-display')!.textContent).toBe('🟢 Desk Mic · 1a2b');
    program.preferences.mic_device_id = 'dev-headset';
    program.synced[0]();
    await settle();
    expect($('#mic-current-display')!.textContent).toBe('已选择麦克风');
    program.preferences.mic_device_id = 'dev-desk';
    program.synced[0]();
    await settle();
    expect($('#mic-current-display')!.textContent).toBe('Desk Mic · 1a2b');

    // Nothing stored: the system default's row, named by its own label.
    program.stored.mic_device_id = null;
    await openDialog();
    $('#mic-use-selected')!.click();
    await settle();
    expect(program.calls.at(-2)).toEqual({ cmd: 'set_microphone_device', args: { deviceId: null } });
    expect($('#mic-current-display')!.textContent).toBe('🟢 自动检测（系统默认）');
  });

  it('"Use this microphone" before the list came only closes; a device without a row is named "System default"', async () => {
    const held = program.hold('list_audio_input_devices');
    await openDialog();
    $('#mic-use-selected')!.click();
    await settle();
    expect(group.dialog.isOpen).toBe(false);
    expect(program.names()).not.toContain('set_microphone_device');
    held.resolve([DESK]);
    await settle();

    program.stored.mic_device_id = 'unplugged';
    await openDialog();
    $('#mic-use-selected')!.click();
    await settle();
    expect(program.toasts.at(-1)).toEqual(['MIC_OK', '✅ 麦克风已设为: 系统默认']);
    expect($('#mic-current-display')!.textContent).toBe('🟢 系统默认');
  });

  it('logs each failure with its line', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    try {
      program.failing.set('list_audio_input_devices', 'host gone');
      await openDialog();
      expect(warn).toHaveBeenCalledWith('[microphone] list failed', 'host gone');
      expect($('.mic-placeholder')!.textContent).toBe('获取设备列表失败 · 请稍后重试');
      program.failing.clear();
      $('#mic-refresh')!.click();
      await settle();

      program.failing.set('start_microphone_level_probe', 'busy');
      item('dev-desk').click();
      await settle();
      expect(warn).toHaveBeenCalledWith('[microphone] start probe failed', 'busy');

      program.failing.set('set_microphone_device', 'task is active');
      $('#mic-use-default')!.click();
      await settle();
      expect(warn).toHaveBeenCalledWith('[microphone] system default failed', 'task is active');
      await openDialog();
      $('#mic-use-selected')!.click();
      await settle();
      expect(warn).toHaveBeenCalledWith('[microphone] confirm failed', 'task is active');

      program.failing.set('stop_microphone_level_probe', 'gone');
      await openDialog();
      $('#mic-modal-close')!.click();
      await settle();
      expect(warn).toHaveBeenCalledWith('[microphone] stop probe failed', 'gone');
    } finally {
      warn.mockRestore();
    }
  });

  it('closing while the onboarding shows its welcome step without a probe starts that probe again, after the picker\'s stop', async () => {
    // The onboarding as a neighbour: its welcome step restarts its probe when none runs.
    const onboarding = { step: 0, probing: true, starts: 0 };
    const remove = addProbeNeighbour({
      stop: () => void (onboarding.probing = false),
      resume: () => {
        if (onboarding.step !== 0 || onboarding.probing) return;
        onboarding.probing = true;
        onboarding.starts += 1;
        program.calls.push({ cmd: 'onboarding start' });
      },
    });
    try {
      await openDialog();
      expect(onboarding.probing).toBe(false);
      program.calls = [];
      $('#mic-modal-close')!.click();
      await settle();
      expect(program.names()).toEqual(['stop_microphone_level_probe', 'onboarding start']);
      onboarding.step = 2;
      onboarding.probing = false;
      await openDialog();
      $('#mic-modal-close')!.click();
      await settle();
      expect(onboarding.starts).toBe(1);
    } finally {
      remove();
    }
  });

  it('Escape taken first by an open dictionary form leaves the picker open; the next one closes it', async () => {
    const form = document.createElement('div');
    document.body.append(form);
    let formOpen = true;
    // As the dictionary view listens: on the document, before the picker opened.
    const dictionary = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || !formOpen) return;
      e.preventDefault();
      formOpen = false;
    };
    document.addEventListener('keydown', dictionary);
    try {
      await openDialog();
      form.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
      expect([formOpen, group.dialog.isOpen]).toEqual([false, true]);
      form.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
      expect(group.dialog.isOpen).toBe(false);
    } finally {
      document.removeEventListener('keydown', dictionary);
    }
  });
});
