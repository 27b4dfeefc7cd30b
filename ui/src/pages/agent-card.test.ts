// The agent card page against a program stand-in at the bridge: every command is recorded, some
// can be made to fail, and the run streams are scripted by the test.
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest';
import type { AgentRunClient, StreamHandlers } from '../lib/agent-run/client';
import { agentCardMaximizedRect, agentCardNormalRect, logicalWorkArea } from '../lib/placement';
import { AgentCardHost, artifactSaveName, EMPTY_ANSWER_TEXT, NOTICE_MS, type CardWindowLike } from './agent-card-host';
import { AgentCardWindow, LATE_FOCUS_MS } from './agent-card-window';

const program = vi.hoisted(() => ({
  calls: [] as Array<{ cmd: string; args?: Record<string, unknown> }>,
  emitted: [] as Array<{ event: string; payload: unknown }>,
  failing: new Set<string>(),
  answers: new Map<string, (args?: Record<string, unknown>) => unknown>(),
  handlers: new Map<string, (e: { payload: unknown }) => void>(),
}));

vi.mock('../lib/ipc', () => ({
  isInsideProgram: () => true,
  Channel: class {},
  invoke: vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    program.calls.push({ cmd, args });
    if (program.failing.has(cmd)) throw new Error(`${cmd} refused`);
    const answer = program.answers.get(cmd);
    return answer ? answer(args) : null;
  }),
  listen: vi.fn(async (event: string, handler: (e: { payload: unknown }) => void) => {
    program.handlers.set(event, handler);
    return () => program.handlers.delete(event);
  }),
  emit: vi.fn(async (event: string, payload: unknown) => {
    program.emitted.push({ event, payload });
  }),
  emitTo: vi.fn(),
}));

const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};
const called = (cmd: string) => program.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const reports = () => called('report_help_me_do_agent_result');

interface Stream {
  path: string;
  body: Record<string, unknown>;
  handlers: StreamHandlers;
  end: () => void;
}
let streams: Stream[];

// Streams end when the test ends them, or when the card stops them.
function transport(): AgentRunClient {
  const open = (path: string) => (body: Record<string, unknown>, handlers: StreamHandlers, signal?: AbortSignal) =>
    new Promise<void>((resolve, reject) => {
      streams.push({ path, body, handlers, end: resolve });
      signal?.addEventListener('abort', () => reject(new Error('aborted')));
    });
  return {
    run: open('/agent/run'),
    continue: open('/agent/continue'),
    clarifyResolve: open('/agent/clarify-resolve'),
    retry: open('/agent/retry'),
    abort: async () => {},
  } as unknown as AgentRunClient;
}

const send = (...events: Array<Record<string, unknown>>) => {
  for (const e of events) streams.at(-1)!.handlers.onEvent(e);
};
const succeed = async (answer: string) => {
  send({ type: 'final_answer_end', answer: { answer_markdown: answer } }, { type: 'run_end', status: 'succeeded' });
  streams.at(-1)!.end();
  await settle();
};

const task = (id: string, extra: Record<string, unknown> = {}) => ({
  task: { task_id: id, status: 'running', diagnostics: { execution_path: 'text_generate' }, ...extra },
  counters: {},
});

function inputs(byTask: Record<string, Record<string, unknown>>) {
  program.answers.set('get_help_me_do_agent_input', (args) => byTask[String(args?.taskId)] ?? { instruction: `ask ${String(args?.taskId)}` });
}

describe('agent card host', () => {
  let root: HTMLElement;
  let host: AgentCardHost;
  let win: { [K in keyof CardWindowLike]: Mock<() => Promise<void>> };

  beforeEach(() => {
    vi.useFakeTimers();
    program.calls = [];
    program.failing.clear();
    program.answers.clear();
    streams = [];
    inputs({});
    document.body.innerHTML = '<div id="agent-card"></div>';
    root = document.getElementById('agent-card')!;
    win = { show: vi.fn(async () => {}), hide: vi.fn(async () => {}), minimize: vi.fn(async () => {}), toggleMaximize: vi.fn(async () => {}) };
    host = new AgentCardHost({
      root,
      window: win,
      access: { baseUrl: () => 'http://127.0.0.1:1', agentToken: () => null, userToken: () => null },
      client: transport(),
      frame: (cb) => cb(),
      later: () => {},
    });
  });
  afterEach(() => vi.useRealTimers());

  const upsert = async (payload: unknown) => {
    await host.onTaskUpsert(payload);
    await settle();
  };
  const startRun = async (id: string, runId = `run-${id}`) => {
    await upsert(task(id));
    send({ type: 'run_start', run_id: runId });
  };

  it('looks at a task once: a skipped upsert marks its id, and only accepted tasks are acknowledged', async () => {
    await upsert(task('t1', { diagnostics: { execution_path: 'local_placeholder' } }));
    await upsert(task('t1'));
    await upsert(task('t2', { status: 'Succeeded' }));
    await upsert({ task: { task_id: 7, status: 'running', diagnostics: { execution_path: 'search' } } });
    await upsert({ counters: {} });
    await upsert(task('t3', { status: 'IN_PROGRESS', diagnostics: { execution_path: 'search' } }));
    expect(called('get_help_me_do_agent_input')).toEqual([{ taskId: 't3' }]);
    expect(streams.map((s) => s.path)).toEqual(['/agent/run']);
  });

  it('starts with the acknowledged input: trace id fallback, accepted intent, context only when any', async () => {
    inputs({
      a: { instruction: 'sum up', trace_id: 'tr-a', intent_hint: 'draft', context_blocks: [{ id: 'c1', text: 'x' }], target_focus_app_name: 'Notes' },
      b: { instruction: 'look up', trace_id: '', intent_hint: 'chitchat', context_blocks: [], target_focus_app_name: null },
    });
    await upsert(task('a'));
    expect(streams[0].body).toMatchObject({ instruction: 'sum up', trace_id: 'tr-a', parent_task_id: 'a', intent: 'draft', target_focus_app_name: 'Notes' });
    expect(streams[0].body.context_blocks).toEqual([{ id: 'c1', text: 'x' }]);
    send({ type: 'run_start', run_id: 'r-a' });
    await succeed('done');
    root.querySelector<HTMLElement>('.agent-panel-close')!.click();
    await settle();
    await upsert(task('b'));
    expect(streams[1].body).toEqual({ instruction: 'look up', trace_id: 'b', parent_task_id: 'b' });
    expect(win.show).toHaveBeenCalledTimes(2);
  });

  it('leaves a task whose acknowledgement failed to the watchdog', async () => {
    program.failing.add('get_help_me_do_agent_input');
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    await upsert(task('t1'));
    expect(log.mock.calls[0][0]).toContain('[agent-card-host]');
    expect(streams).toEqual([]);
    expect(reports()).toEqual([]);
    log.mockRestore();
  });

  it('turns a task away while a run is in progress, with the busy notice', async () => {
    // Still connecting, before the service said anything, counts as in progress.
    await upsert(task('t1'));
    await upsert(task('t2'));
    send({ type: 'run_start', run_id: 'run-t1' });
    await upsert(task('t3'));
    expect(reports()).toEqual([
      { taskId: 't2', status: 'aborted' },
      { taskId: 't3', status: 'aborted' },
    ]);
    expect(root.querySelector('.agent-notice')?.textContent).toBe('正在处理上一个任务');
    expect(streams).toHaveLength(1);
    expect(win.show).toHaveBeenCalledTimes(3);
    await succeed('one');
    expect(reports().at(-1)).toEqual({ taskId: 't1', status: 'succeeded', text: 'one' });
  });

  it('shows one notice at a time for 2800 ms', async () => {
    await startRun('t1');
    await upsert(task('t2'));
    vi.advanceTimersByTime(NOTICE_MS - 100);
    await upsert(task('t3'));
    expect(root.querySelectorAll('.agent-notice')).toHaveLength(1);
    vi.advanceTimersByTime(NOTICE_MS - 1);
    expect(root.querySelector('.agent-notice')).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(root.querySelector('.agent-notice')).toBeNull();
  });

  it('a task after a succeeded, visible run continues it and is reported with its own turn', async () => {
    await startRun('t1');
    await succeed('first');
    inputs({ t2: { instruction: '  and then?  ' } });
    await upsert(task('t2'));
    expect(streams.at(-1)!.path).toBe('/agent/continue');
    expect(streams.at(-1)!.body).toMatchObject({ run_id: 'run-t1', follow_up: 'and then?' });
    expect(reports()).toEqual([{ taskId: 't1', status: 'succeeded', text: 'first' }]);
    send({ type: 'run_start', run_id: 'run-t1' });
    send({ type: 'run_error', code: 'E_QUOTA', message_safe: 'quota' }, { type: 'run_end', status: 'failed' });
    streams.at(-1)!.end();
    await settle();
    expect(reports().at(-1)).toEqual({ taskId: 't2', status: 'failed', errorCode: 'E_QUOTA', errorMessageSafe: 'quota' });
    expect(reports()).toHaveLength(2);
  });

  it('a blank follow-up instruction is reported aborted and sends nothing', async () => {
    await startRun('t1');
    await succeed('first');
    inputs({ t2: { instruction: '   ' } });
    await upsert(task('t2'));
    expect(streams).toHaveLength(1);
    expect(reports().at(-1)).toEqual({ taskId: 't2', status: 'aborted' });
  });

  it('after the user closed the card a new task starts a fresh run', async () => {
    await startRun('t1');
    await succeed('first');
    root.querySelector<HTMLElement>('.win-close')!.click();
    await settle();
    expect(win.hide).toHaveBeenCalledTimes(1);
    await upsert(task('t2'));
    expect(streams.at(-1)!.path).toBe('/agent/run');
    expect(root.querySelectorAll('.agent-panel')).toHaveLength(1);
    // The succeeded run was reported once and closing it reported nothing more.
    expect(reports()).toEqual([{ taskId: 't1', status: 'succeeded', text: 'first' }]);
  });

  it('a run waiting for a clarification is reported when the answer stream ends', async () => {
    await startRun('t1');
    send({ type: 'step_start', step_id: 's1', kind: 'plan' }, { type: 'clarify_ask', step_id: 's1', question: 'Which one?', suggested: ['A', 'B'] });
    streams.at(-1)!.end();
    await settle();
    expect(reports()).toEqual([]);
    root.querySelector<HTMLElement>('.clarify-candidate')!.click();
    await settle();
    expect(streams.at(-1)!.path).toBe('/agent/clarify-resolve');
    send({ type: 'clarify_resolved', step_id: 's1' });
    await succeed('B it is');
    expect(reports()).toEqual([{ taskId: 't1', status: 'succeeded', text: 'B it is' }]);
  });

  it('the chrome close stops the run and reports aborted once; the panel close does too', async () => {
    await startRun('t1');
    root.querySelector<HTMLElement>('.win-close')!.click();
    await settle();
    expect(reports()).toEqual([{ taskId: 't1', status: 'aborted' }]);
    expect(win.hide).toHaveBeenCalledTimes(1);

    await startRun('t2');
    send({ type: 'clarify_ask', question: 'Which?' });
    streams.at(-1)!.end();
    await settle();
    root.querySelector<HTMLElement>('.agent-panel-close')!.click();
    await settle();
    expect(reports().at(-1)).toEqual({ taskId: 't2', status: 'aborted' });
    expect(root.querySelector('.agent-panel')).toBeNull();
    expect(win.hide).toHaveBeenCalledTimes(2);
  });

  it('reports a success with a blank answer with the fallback text', async () => {
    await startRun('t1');
    await succeed('  \n ');
    expect(reports()).toEqual([{ taskId: 't1', status: 'succeeded', text: EMPTY_ANSWER_TEXT }]);
    expect(EMPTY_ANSWER_TEXT).toBe('这次没能整理出结果，可以再试一次～');
  });

  it('logs a failing report and goes on', async () => {
    program.failing.add('report_help_me_do_agent_result');
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    await startRun('t1');
    await succeed('x');
    expect(log.mock.calls.some((c) => String(c[0]).startsWith('[agent-card-host] report_help_me_do_agent_result'))).toBe(true);
    log.mockRestore();
  });

  it('copies with a notice, and saves artifacts under their offered names', async () => {
    await startRun('t1');
    send({ type: 'artifact_added', artifact: { artifact_id: 'a1', filename: '03-12-report.html', ext: 'html', size_bytes: 10, status: 'ready' } });
    await succeed('copy me');
    root.querySelector<HTMLElement>('.copy-btn')!.click();
    await settle();
    expect(called('copy_text_to_clipboard')).toEqual([{ text: 'copy me' }]);
    expect(root.querySelector('.agent-notice')?.textContent).toBe('已复制');
    program.failing.add('copy_text_to_clipboard');
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    root.querySelector<HTMLElement>('.copy-btn')!.click();
    await settle();
    expect(root.querySelector('.agent-notice')?.textContent).toBe('复制失败');

    root.querySelector<HTMLElement>('.file-open')!.click();
    root.querySelector<HTMLElement>('.file-reveal')!.click();
    await settle();
    expect(called('save_agent_artifact')).toEqual([
      { artifactId: 'a1', suggestedFilename: 'report.pdf', renderPdf: true, afterSave: 'open' },
      { artifactId: 'a1', suggestedFilename: 'report.pdf', renderPdf: true, afterSave: 'reveal' },
    ]);
    vi.restoreAllMocks();
  });

  it.each([
    ['03-12-report.html', 'html', 'report.pdf', true],
    ['notes.md', 'md', 'notes.md', false],
    ['Plan.HTML', 'html', 'Plan.pdf', true],
    ['3-12-x.md', 'md', '3-12-x.md', false],
    ['..\\..\\01-02-evil.html', 'html', 'evil.pdf', true],
    ['a/b/notes.md', 'md', 'notes.md', false],
  ])('offers %s (%s) as %s, renderPdf %s', (filename, ext, name, pdf) => {
    expect(artifactSaveName({ filename, ext })).toEqual({ suggestedFilename: name, renderPdf: pdf });
  });
});

describe('agent card window', () => {
  let frames: Array<() => void>;
  let laters: Array<[() => void, number]>;
  let root: HTMLElement;
  let win: AgentCardWindow;
  const windowCalls = () => program.calls.filter((c) => c.cmd.startsWith('plugin:window|') || c.cmd.endsWith('_card') || c.cmd.includes('card_hide'));

  beforeEach(() => {
    program.calls = [];
    program.emitted = [];
    program.failing.clear();
    program.answers.clear();
    program.answers.set('get_floating_work_area', () => ({ x: 0, y: 0, width: 2560, height: 1400, scale: 2, physical: true }));
    frames = [];
    laters = [];
    document.body.innerHTML = '<div id="agent-card" tabindex="-1"></div><input id="other" />';
    root = document.getElementById('agent-card')!;
    win = new AgentCardWindow({ root, frame: (cb) => frames.push(cb), later: (cb, ms) => laters.push([cb, ms]) });
  });

  it('converts a physical work area and lays out both rectangles', () => {
    const area = logicalWorkArea({ x: 0, y: 0, width: 2560, height: 1400, scale: 2, physical: true })!;
    expect(agentCardNormalRect(area)).toEqual({ x: 190, y: 25, width: 900, height: 720 });
    expect(agentCardMaximizedRect(area)).toEqual({ x: 128, y: 35, width: 1024, height: 630 });
    // A small area: the card keeps its size and sits at the area's corner.
    expect(agentCardNormalRect(logicalWorkArea({ x: 100, y: 50, width: 800, height: 600, scale: 1.5, physical: false })!)).toEqual({ x: 100, y: 50, width: 900, height: 720 });
    expect(logicalWorkArea({ x: 0, y: 0, width: 0, height: 10, scale: 1, physical: true })).toBeNull();
    expect(logicalWorkArea('no current monitor')).toBeNull();
  });

  it('shows in order: unminimise, place, show, activate, focus, then tells the capsule', async () => {
    await win.show();
    expect(windowCalls().map((c) => c.cmd)).toEqual([
      'plugin:window|unminimize',
      'plugin:window|set_size',
      'plugin:window|set_position',
      'plugin:window|show',
      'activate_self_for_card',
      'plugin:window|set_focus',
    ]);
    expect(called('plugin:window|set_size')[0]).toEqual({ label: 'agent-card', value: { Logical: { width: 900, height: 720 } } });
    expect(called('plugin:window|set_position')[0]).toEqual({ label: 'agent-card', value: { Logical: { x: 190, y: 25 } } });
    expect(program.emitted).toEqual([{ event: 'agent_card_visibility', payload: { visible: true } }]);
  });

  it('maximises to 80 % × 90 % and back; a maximised card is not moved on show', async () => {
    const told: boolean[] = [];
    win = new AgentCardWindow({ root, frame: () => {}, later: () => {}, onMaximized: (on) => told.push(on) });
    await win.toggleMaximize();
    expect(called('plugin:window|set_size').at(-1)).toMatchObject({ value: { Logical: { width: 1024, height: 630 } } });
    expect(called('plugin:window|set_position').at(-1)).toMatchObject({ value: { Logical: { x: 128, y: 35 } } });
    program.calls = [];
    await win.show();
    expect(called('plugin:window|set_size')).toEqual([]);
    expect(called('plugin:window|set_position')).toEqual([]);
    await win.toggleMaximize();
    expect(called('plugin:window|set_position').at(-1)).toMatchObject({ value: { Logical: { x: 190, y: 25 } } });
    expect(told).toEqual([true, false]);
  });

  it('without a work area only the size is set; a failed step is logged and the rest go on', async () => {
    program.failing.add('get_floating_work_area');
    program.failing.add('plugin:window|set_focus');
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await win.show();
    expect(called('plugin:window|set_size')).toEqual([{ label: 'agent-card', value: { Logical: { width: 900, height: 720 } } }]);
    expect(called('plugin:window|set_position')).toEqual([]);
    expect(errors.mock.calls.some((c) => String(c[0]) === '[agent-card] set_focus failed:')).toBe(true);
    expect(program.emitted).toEqual([{ event: 'agent_card_visibility', payload: { visible: true } }]);
    vi.restoreAllMocks();
  });

  it('focuses the root now, next frame and after 60 ms, unless something else took the focus', async () => {
    await win.show();
    expect(document.activeElement).toBe(root);
    const other = document.getElementById('other')!;
    other.focus();
    frames.forEach((f) => f());
    laters.forEach(([f]) => f());
    expect(document.activeElement).toBe(other);
    expect(laters.map(([, ms]) => ms)).toEqual([LATE_FOCUS_MS]);
    other.blur();
    laters.forEach(([f]) => f());
    expect(document.activeElement).toBe(root);
  });

  it('hides, tells the capsule, and yields the foreground, ignoring its failure', async () => {
    program.failing.add('yield_activation_after_card_hide');
    await win.hide();
    expect(windowCalls().map((c) => c.cmd)).toEqual(['plugin:window|hide', 'yield_activation_after_card_hide']);
    expect(program.emitted).toEqual([{ event: 'agent_card_visibility', payload: { visible: false } }]);
  });
});

describe('agent card page start', () => {
  const load = async () => {
    vi.resetModules();
    const page = await import('./agent-card');
    await settle();
    return page;
  };
  const key = (type: 'keydown' | 'keyup', code: string) => window.dispatchEvent(new KeyboardEvent(type, { code, bubbles: true }));

  beforeEach(() => {
    program.calls = [];
    program.failing.clear();
    program.answers.clear();
    program.handlers.clear();
    program.answers.set('get_agent_proxy_base_url', () => 'http://127.0.0.1:9/api');
    document.body.innerHTML = '<div id="agent-card"></div>';
  });

  it('without a root it logs and installs nothing', async () => {
    document.body.innerHTML = '<div id="app"></div>';
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await load();
    expect(warn).toHaveBeenCalledWith('[agent-card] missing #agent-card root; skipping install');
    expect(program.calls).toEqual([]);
    vi.restoreAllMocks();
  });

  it.each([
    ['takeover off', () => program.answers.set('get_preferences', () => ({ agent_takeover_active: false }))],
    ['preferences failing', () => program.failing.add('get_preferences')],
  ])('%s: nothing after the preferences, no task taken, keys inert', async (_name, arrange) => {
    arrange();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await load();
    expect(new Set(program.calls.map((c) => c.cmd))).toEqual(new Set(['get_preferences']));
    expect(program.handlers.has('help_me_do_task_upsert')).toBe(false);
    key('keydown', 'F8');
    key('keyup', 'F8');
    await settle();
    expect(new Set(program.calls.map((c) => c.cmd))).toEqual(new Set(['get_preferences']));
    vi.restoreAllMocks();
  });

  it('a failing base URL stops the start with its line', async () => {
    program.answers.set('get_preferences', () => ({ agent_takeover_active: true }));
    program.failing.add('get_agent_proxy_base_url');
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await load();
    expect(error.mock.calls[0][0]).toBe('[agent-card] failed to resolve proxy base url:');
    expect(program.handlers.has('help_me_do_task_upsert')).toBe(false);
    vi.restoreAllMocks();
  });

  it('routes an F8 binding in toggle mode to start and stop; a right-Alt binding does nothing', async () => {
    program.answers.set('get_preferences', () => ({
      agent_takeover_active: true,
      voice_trigger_mode: 'toggle',
      input_bindings: {
        bindings: [
          { role: 'ask', input: { keyboard: { primary: 'f8' } } },
          { role: 'speak', input: { keyboard: { primary: 'right_alt' } } },
        ],
      },
    }));
    const removers: Array<() => void> = [];
    const add = window.addEventListener.bind(window);
    vi.spyOn(window, 'addEventListener').mockImplementation((type: string, fn: EventListenerOrEventListenerObject, opts?: boolean | AddEventListenerOptions) => {
      add(type, fn, opts);
      removers.push(() => window.removeEventListener(type, fn, opts));
    });
    await load();
    expect(program.calls.slice(0, 5).map((c) => c.cmd)).toEqual(expect.arrayContaining(['get_agent_proxy_base_url', 'get_agent_proxy_token']));
    expect(program.handlers.has('help_me_do_task_upsert')).toBe(true);
    const captures = () => called('agent_card_followup_capture');
    key('keydown', 'AltRight');
    key('keyup', 'AltRight');
    await settle();
    expect(captures()).toEqual([]);
    key('keydown', 'F8');
    key('keyup', 'F8');
    key('keydown', 'F8');
    key('keyup', 'F8');
    await settle();
    expect(captures()).toEqual([
      { start: true, cancel: false, intent: 'ask' },
      { start: false, cancel: false, intent: 'ask' },
    ]);
    removers.forEach((r) => r());
    vi.restoreAllMocks();
  });
});
