import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

// A recording program: every command and subscription is logged in order; a command without an
// answer fails as the program's unbuilt commands do.
const program = vi.hoisted(() => ({
  log: [] as Array<{ call: string; args?: unknown; shell: boolean }>,
  answers: new Map<string, (args?: unknown) => unknown>(),
  handlers: new Map<string, Array<(e: { event: string; payload: unknown; source: null }) => void>>(),
}));

vi.mock('../../../lib/ipc', () => ({
  isInsideProgram: () => true,
  Channel: class {},
  invoke: async (cmd: string, args?: unknown) => {
    program.log.push({ call: cmd, args, shell: document.getElementById('app')?.dataset.shell === 'rendered' });
    const answer = program.answers.get(cmd);
    if (!answer) throw new Error(`command ${cmd} is not built yet`);
    return answer(args);
  },
  listen: async (event: string, handler: (e: unknown) => void) => {
    program.log.push({ call: `listen ${event}`, shell: document.getElementById('app')?.dataset.shell === 'rendered' });
    const list = program.handlers.get(event) ?? [];
    list.push(handler);
    program.handlers.set(event, list);
    return () => list.splice(list.indexOf(handler), 1);
  },
  emit: async () => {},
  emitTo: async () => {},
}));

type Start = typeof import('./start');
type Hooks = typeof import('./hooks');

const flush = async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
};
const send = (event: string, payload: unknown) => {
  for (const handler of program.handlers.get(event) ?? []) handler({ event, payload, source: null });
};
const calls = () => program.log.map((e) => e.call);
const callsOf = (name: string) => program.log.filter((e) => e.call === name);

let prefs: Record<string, unknown>;

// The frame pulls in every view and the whole catalogue: the first transform of it may be slow
// on a loaded machine, so it happens here, outside the tests' time limit.
beforeAll(async () => {
  await import('./start');
}, 120_000);

beforeEach(() => {
  vi.resetModules();
  program.log = [];
  program.handlers.clear();
  program.answers.clear();
  prefs = { locale: 'zh-CN', onboarding_completed: true };
  program.answers.set('get_preferences', () => ({ ...prefs }));
  program.answers.set('update_preference', () => null);
  localStorage.clear();
  document.body.innerHTML = '<div id="app"></div>';
});

afterEach(() => {
  vi.useRealTimers();
});

async function start(setup?: (hooks: Hooks['frameHooks']) => void): Promise<Start> {
  const hooks: Hooks = await import('./hooks');
  setup?.(hooks.frameHooks);
  const mod: Start = await import('./start');
  await mod.startMainWindow(document);
  await flush();
  return mod;
}

describe('start order', () => {
  it('subscribes, loads, sets the language, renders, then installs the bridge, checks and events', async () => {
    prefs = {};
    await start();
    const shown = calls().filter((c) => !c.startsWith('listen followup') && c !== 'mark_voice_gate_ready');
    const firstLoad = shown.slice(1, 6).sort();
    expect(shown[0]).toBe('listen preferences_changed');
    expect(firstLoad).toEqual(['get_app_status', 'get_preferences', 'get_recent_history', 'list_recent_text_results', 'list_user_dictionary_entries']);
    expect(shown.slice(6)).toEqual([
      // 3: nothing stored yet, so the edition's language is stored.
      'get_preferences',
      'update_preference',
      // 6: the shell's own listeners and the first-run default.
      'listen switch_to_provider_settings',
      'listen permission_guidance_requested',
      'set_autostart_enabled',
      // 9: the bridge consumes once right after subscribing.
      'listen main_window_action_pending',
      'consume_pending_main_window_action',
      // 11.
      'is_login_item_launch',
      // 12: the key router reads the bindings, then the events.
      'get_preferences',
      'listen task_state_changed',
      'listen waiting_insert_changed',
      'listen history_record_added',
      'listen recent_text_result_added',
      'listen switch_to_tasks_tab',
      'listen auto_dict_learned',
      'listen auto_dict_undo_done',
    ]);
    expect(callsOf('update_preference')[0].args).toEqual({ key: 'locale', value: 'zh-CN' });
    expect(callsOf('get_recent_history')[0].args).toEqual({ limit: 50 });
    // Nobody signed in until the account client exists: the gate hears so once.
    expect(callsOf('mark_voice_gate_ready')).toEqual([{ call: 'mark_voice_gate_ready', args: { authed: false }, shell: true }]);
  });

  it('renders every id of the shell once, with the status missing: idle, and the build version', async () => {
    const mod = await start();
    for (const id of [
      'state-label', 'state-dot', 'plaza-nav-dot', 'sidebar-reward-chip', 'open-account-menu', 'open-settings-direct',
      'open-settings-modal', 'main-area', 'top-bar-title', 'pending-banner', 'tab-home', 'tab-history', 'tab-tasks',
      'tab-plaza', 'tab-home-btn', 'tab-history-btn', 'tab-tasks-btn', 'tab-plaza-btn', 'settings-modal-backdrop',
      'microphone-modal-backdrop', 'community-qr-modal', 'toast-container', 'account-menu-popover', 'signin-overlay',
      'onboarding-overlay',
    ]) {
      expect(document.querySelectorAll(`#${id}`), id).toHaveLength(1);
    }
    expect(document.getElementById('state-label')!.textContent).toBe('就绪');
    expect(document.getElementById('top-bar-title')!.textContent).toBe('首页');
    expect(document.querySelectorAll('.settings-page')).toHaveLength(12);
    expect(mod.currentAppVersion()).toBe('0.2.8');
  });

  it('clears a stored voice language once, in the copy and in the program', async () => {
    prefs = { locale: 'zh-CN', voice_language: 'en' };
    const mod = await start();
    expect(mod.currentPreferences().voice_language).toBe('');
    expect(callsOf('update_preference').map((c) => c.args)).toEqual([{ key: 'voice_language', value: '' }]);
  });

  it('shows a history item holding markup as text', async () => {
    const markup = `<img src=x onerror=alert(1)>'"`;
    program.answers.set('get_recent_history', () => [
      { id: 7, trace_id: 't7', status: 'success', press_type: 'short', has_text: true, text_preview: markup, created_at: new Date().toISOString() },
    ]);
    prefs = { locale: 'zh-CN', save_history_text_enabled: true, history_text_retention: 'manual' };
    await start();
    await vi.waitFor(() => expect(document.querySelector('#tab-history .records-card')).not.toBeNull());
    expect(document.querySelector('#tab-history img')).toBeNull();
    expect(document.getElementById('tab-history')!.textContent).toContain(markup);
  });
});

describe('preference synchronisation', () => {
  it('applies two changes that came before the shell in one pass after it', async () => {
    let release!: () => void;
    program.answers.set('get_app_status', () => new Promise((r) => (release = () => r({ current_state: 'idle' }))));
    const hooks: Hooks = await import('./hooks');
    void hooks;
    const mod: Start = await import('./start');
    const redraws: string[] = [];
    mod.preferenceSync.onSynced(['input_bindings', 'translation_destination'], () => redraws.push('keys'));
    const started = mod.startMainWindow(document);
    await flush();
    send('preferences_changed', { keys: ['input_bindings'] });
    send('preferences_changed', { keys: ['translation_destination', 'input_bindings'] });
    await flush();
    expect(callsOf('get_preferences')).toHaveLength(1);
    release();
    await started;
    await flush();
    const reads = callsOf('get_preferences');
    // The first load, the language, one pass with the shell in place, and the key router's read.
    expect(reads).toHaveLength(4);
    expect(reads[2].shell).toBe(true);
    expect(redraws).toEqual(['keys']);
  });

  it('ignores a payload naming any key outside the five', async () => {
    const mod = await start();
    const redraw = vi.fn();
    mod.preferenceSync.onSynced(['input_bindings'], redraw);
    const before = callsOf('get_preferences').length;
    for (const payload of [{ keys: ['locale', 'input_bindings'] }, { keys: [] }, { keys: ['input_bindings'], extra: 1 }, ['input_bindings'], null]) {
      send('preferences_changed', payload);
    }
    await flush();
    expect(callsOf('get_preferences')).toHaveLength(before);
    expect(redraw).not.toHaveBeenCalled();
  });

  it('keeps the keys of a failed read for the next pass', async () => {
    const mod = await start();
    const keysRedraw = vi.fn();
    mod.preferenceSync.onSynced(['input_bindings'], keysRedraw);
    program.answers.set('get_preferences', () => {
      throw new Error('store busy');
    });
    send('preferences_changed', { keys: ['input_bindings'] });
    await flush();
    expect(keysRedraw).not.toHaveBeenCalled();
    prefs = { ...prefs, mic_device_id: 'mic-2' };
    program.answers.set('get_preferences', () => ({ ...prefs }));
    program.answers.set('list_audio_input_devices', () => [{ id: 'mic-2', name: 'x', display_name: 'USB 麦克风' }]);
    send('preferences_changed', { keys: ['mic_device_id'] });
    await flush();
    expect(keysRedraw).toHaveBeenCalledTimes(1);
    expect(mod.currentPreferences().mic_device_id).toBe('mic-2');
    expect(calls().filter((c) => c === 'list_audio_input_devices')).toHaveLength(1);
  });

  it('stores the effective translation pair, a missing field taken from its mirror', async () => {
    await start();
    localStorage.setItem('voxella_translation_source_language', 'zh');
    prefs = { ...prefs, translation_destination: 'language:ja' };
    send('preferences_changed', { keys: ['translation_destination'] });
    await flush();
    expect(localStorage.getItem('voxella_translation_source_language')).toBe('zh');
    expect(localStorage.getItem('voxella_translation_destination')).toBe('language:ja');
  });
});

describe('live state', () => {
  it('idle hides the banner after a pending insert, and the next pending change shows it again', async () => {
    program.answers.set('get_app_status', () => ({ current_state: 'idle', version: '9.9.9', has_pending_insert: true, pending_insert_text_chars: 5 }));
    const mod = await start();
    const banner = document.getElementById('pending-banner')!;
    const label = () => document.getElementById('state-label')!.textContent;
    const dot = () => document.getElementById('state-dot')!.dataset.look;
    expect(mod.currentAppVersion()).toBe('9.9.9');
    expect([banner.hidden, banner.textContent, label(), dot()]).toEqual([false, '⏳待插入: 5 字点击恢复 →', '⏳ 待插入', 'processing']);

    send('waiting_insert_changed', { has_pending: true, text_chars: 12 });
    send('task_state_changed', { state: 'recording' });
    expect([banner.hidden, label(), dot()]).toEqual([false, '🔴 录音中', 'recording']);
    send('task_state_changed', { state: 'idle' });
    expect([banner.hidden, label(), dot()]).toEqual([true, '就绪', 'idle']);
    send('waiting_insert_changed', { has_pending: true });
    expect([banner.hidden, banner.textContent, banner.title]).toEqual([false, '⏳待插入: 0 字点击恢复 →', '点击恢复插入']);
    expect(mod.currentStatus().has_pending_insert).toBe(true);
    send('task_state_changed', { state: 'some_new_state' });
    expect([label(), dot()]).toEqual(['处理中...', 'processing']);

    banner.click();
    await flush();
    expect(calls()).toContain('resume_insert');
  });
});

describe('main-window actions', () => {
  const signedIn = (hooks: Hooks['frameHooks']) => {
    hooks.createAccountClient = () => ({
      restoreSession: async () => {},
      currentUser: () => ({ id: 'u1' }),
      onUserChanged: () => {},
      reportClientVersion: async () => {},
    });
  };
  const dialogOpen = () => !document.getElementById('settings-modal-backdrop')!.hidden;

  it('opens the settings on the remembered group for an action queued before the start', async () => {
    localStorage.setItem('voxella_settings_active_group', 'privacy');
    const queue = ['open_settings'];
    program.answers.set('consume_pending_main_window_action', () => queue.shift() ?? null);
    await start(signedIn);
    expect(dialogOpen()).toBe(true);
    expect(document.querySelector('.settings-page.active')!.id).toBe('settings-page-privacy');
    expect(callsOf('mark_voice_gate_ready')[0].args).toEqual({ authed: true });
  });

  it.each([
    ['nobody is signed in', () => {}, {}],
    ['onboarding is not completed', signedIn, { onboarding_completed: false }],
    ['the onboarding overlay is visible', signedIn, { overlay: 'onboarding-overlay' }],
    ['the sign-in overlay is visible', signedIn, { overlay: 'signin-overlay' }],
  ] as const)('drops open_settings while %s', async (_, setup, opts: { onboarding_completed?: boolean; overlay?: string }) => {
    if (opts.onboarding_completed === false) prefs = { locale: 'zh-CN', onboarding_completed: false };
    const queue: Array<string | null> = [];
    program.answers.set('consume_pending_main_window_action', () => queue.shift() ?? null);
    await start(setup);
    if (opts.overlay) document.getElementById(opts.overlay)!.hidden = false;
    queue.push('open_settings');
    send('main_window_action_pending', null);
    await flush();
    expect(dialogOpen()).toBe(false);
    // Not retried: the next event consumes a new (empty) answer and nothing opens.
    if (opts.overlay) document.getElementById(opts.overlay)!.hidden = true;
    send('main_window_action_pending', null);
    await flush();
    expect(dialogOpen()).toBe(false);
  });

  it('runs a manual update check for check_update, and nothing for null', async () => {
    const checks: unknown[] = [];
    const queue: Array<string | null> = [null, 'check_update'];
    program.answers.set('consume_pending_main_window_action', () => queue.shift() ?? null);
    await start((hooks) => {
      signedIn(hooks);
      hooks.checkForUpdates = (o) => void checks.push(o);
    });
    expect(checks).toEqual([]);
    expect(dialogOpen()).toBe(false);
    send('main_window_action_pending', null);
    await flush();
    expect(checks).toEqual([{ manual: true }]);
  });
});

describe('recent results and the first-run default', () => {
  it('keeps the newest 100 results, taking a payload without a result field as the item', async () => {
    const mod = await start();
    for (let i = 0; i < 100; i++) send('recent_text_result_added', { result: { id: i } });
    send('recent_text_result_added', { id: 'bare' });
    expect(mod.recentResults.items).toHaveLength(100);
    expect(mod.recentResults.items[0]).toEqual({ id: 'bare' });
    expect(mod.recentResults.items[1]).toEqual({ id: 99 });
    expect(mod.recentResults.items[99]).toEqual({ id: 1 });
  });

  it('the tasks section shows the dictionary, switch_to_provider_settings opens models', async () => {
    await start();
    send('switch_to_tasks_tab', null);
    await flush();
    expect(document.getElementById('top-bar-title')!.textContent).toBe('词典');
    expect(document.getElementById('main-area')!.dataset.activeTab).toBe('tasks');
    expect(calls()).toContain('restore_main_window_from_main');
    send('switch_to_provider_settings', null);
    expect(document.querySelector('.settings-page.active')!.id).toBe('settings-page-models');
    expect(localStorage.getItem('voxella_settings_active_group')).toBe('models');
  });

  it('a section click closes the settings dialog before switching', async () => {
    await start();
    document.getElementById('open-settings-direct')!.click();
    expect(document.body.classList.contains('settings-modal-open')).toBe(true);
    document.getElementById('tab-history-btn')!.click();
    expect(document.getElementById('settings-modal-backdrop')!.hidden).toBe(true);
    expect([...document.querySelectorAll('.tab-content.active')].map((e) => e.id)).toEqual(['tab-history']);
    expect(document.getElementById('top-bar-title')!.textContent).toBe('记录');
  });
});

describe('notices from the settings groups', () => {
  it('reads the history and the results again once saving is stored, and drops the texts when cleared', async () => {
    let context: import('../settings/group-host').SettingsGroupContext | undefined;
    const host = await import('../settings/group-host');
    host.registerSettingsGroup({ id: 'privacy', mount: (_, ctx) => void (context = ctx) });
    program.answers.set('get_recent_history', () => [{ id: 1, trace_id: 't1', has_text: true, text_preview: 'x' }]);
    program.answers.set('list_recent_text_results', () => [{ id: 'r1' }]);
    const mod = await start();
    expect(context).toBeDefined();
    expect(context!.appVersion()).toBe('0.2.8');
    const reads = () => [callsOf('get_recent_history').length, callsOf('list_recent_text_results').length];
    expect(reads()).toEqual([1, 1]);
    context!.notify('saving switched', { enabled: true, phase: 'flipped' });
    await flush();
    expect(reads()).toEqual([1, 1]);
    context!.notify('saving switched', { enabled: true, phase: 'saved' });
    await flush();
    expect(reads()).toEqual([2, 2]);
    context!.notify('texts cleared', { count: 1 });
    expect(mod.historyList.items.map((i) => i.has_text)).toEqual([false]);
  });

  it("the records view's privacy link opens the privacy group and highlights the history-text card for 1.6 s", async () => {
    program.answers.set('get_recent_history', () => []);
    await import('../settings/privacy-group');
    const scrolled: string[] = [];
    Element.prototype.scrollIntoView = function (this: Element, options?: boolean | ScrollIntoViewOptions) {
      scrolled.push(`${this.id} ${typeof options === 'object' ? options.block : options}`);
    };
    await start();
    vi.useFakeTimers();
    document.querySelector<HTMLButtonElement>('.records-hint-action')!.click();
    expect(document.querySelector('.settings-page.active')!.id).toBe('settings-page-privacy');
    const card = document.querySelector('[data-settings-card="history-text"]')!;
    expect(card.id).toBe('settings-history-text-card');
    expect(card.classList.contains('settings-card-highlight')).toBe(true);
    expect(scrolled).toEqual(['settings-history-text-card center']);
    vi.advanceTimersByTime(1599);
    expect(card.classList.contains('settings-card-highlight')).toBe(true);
    vi.advanceTimersByTime(1);
    expect(card.classList.contains('settings-card-highlight')).toBe(false);
    Reflect.deleteProperty(Element.prototype, 'scrollIntoView');
  });
});

describe('the home section in the frame', () => {
  it('is drawn with the live state, its statistics follow the history list, and calibrate opens the one picker', async () => {
    program.answers.set('get_app_status', () => ({ current_state: 'recording' }));
    program.answers.set('get_recent_history', () => [{ id: 1, trace_id: 't1', status: 'success', output_chars: 1200, has_text: false }]);
    program.answers.set('list_audio_input_devices', () => [{ id: 'mic-1', name: 'USB', display_name: '<img src=x onerror=alert(1)>' }]);
    program.answers.set('start_microphone_level_probe', () => 3);
    program.answers.set('stop_microphone_level_probe', () => null);
    // The parts as the page's entry loads them: the home section and the audio group.
    await import('../home/home-page');
    const audio = await import('../settings/audio/audio-group');
    (await import('../settings/group-host')).registerSettingsGroup(audio.audioGroup);
    const text = (id: string) => document.getElementById(id)!.textContent;
    await start();
    expect([text('home-state-label'), document.getElementById('home-status-dot')!.dataset.look]).toEqual(['🔴 录音中', 'recording']);
    expect([text('home-total-chars'), text('home-saved-time')]).toEqual(['1,200', '约 13 分钟']);

    send('history_record_added', { id: 2, trace_id: 't2', status: 'success', output_chars: 600, has_text: false });
    expect(text('home-total-chars')).toBe('1,800');
    send('task_state_changed', { state: 'idle' });
    expect(text('home-state-label')).toBe('就绪');

    prefs = { ...prefs, windows_keyboard_scheme: 'left' };
    send('preferences_changed', { keys: ['windows_keyboard_scheme'] });
    await flush();
    expect(text('home-slogan')).toBe('按一下「左 Alt」说话，再按一下成文');

    document.getElementById('home-mic-calibrate')!.click();
    await flush();
    expect(document.querySelectorAll('#microphone-modal-backdrop')).toHaveLength(1);
    expect(document.getElementById('microphone-modal-backdrop')!.hidden).toBe(false);
    expect(document.querySelector('#microphone-modal-backdrop img')).toBeNull();
    expect(calls().at(-1)).toBe('start_microphone_level_probe');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    expect(document.getElementById('microphone-modal-backdrop')!.hidden).toBe(true);
  });
});
