// @vitest-environment node
// The card's run operations against the fake backend program: streams held, closed early, refused.
import { afterAll, beforeAll, beforeEach, describe as describeAll, expect, it } from 'vitest';
import { AgentRunClient } from './client';
import { AgentRunSession, PRECONDITION, type SessionHost } from './session';
import type { AgentRunState } from './state';
import { frame, json, launcherPath, startFakeBackend, stream, type FakeBackend } from './testing/fake-backend';

const describe = describeAll.skipIf(!launcherPath);

const ABORTED_TEXT = '该任务已终止，无法继续。请点『重新生成』重做。';

let service: FakeBackend;
let errors: Array<{ code: string; message: string }>;
let reads: string[][];
let failRead: boolean;
let session: AgentRunSession;

beforeAll(async () => {
  if (launcherPath) service = await startFakeBackend();
});
afterAll(async () => {
  await service?.close();
});
beforeEach(async () => {
  await service?.forget();
  errors = [];
  reads = [];
  failRead = false;
  const host: SessionHost = {
    readContextFiles: async (paths) => {
      reads.push(paths);
      if (failRead) throw new Error('read_context_files: an attached file was not approved by the user');
      return paths.map((p) => ({ filename: p, content_base64: 'AA==' }));
    },
    abortedErrorText: () => ABORTED_TEXT,
    onError: (code, e) => errors.push({ code, message: e.message }),
  };
  session = new AgentRunSession(new AgentRunClient({ baseUrl: () => service?.base ?? '', agentToken: () => null, userToken: () => null }, { timeZone: () => '' }), host);
});

const opts = { instruction: 'hi', trace_id: 't', parent_task_id: 'p' };
const ok = (runId = 'r1') => [
  frame({ type: 'run_start', run_id: runId, intent: 'ask', instruction_redacted: 'hi' }),
  frame({ type: 'final_answer_end', answer: { answer_markdown: 'done' } }),
  frame({ type: 'run_end', status: 'succeeded' }),
];
const bodies = async (path: string) => (await service.requests()).filter((r) => r.path === path).map((r) => JSON.parse(r.body));
const until = async (cond: () => boolean) => {
  for (let i = 0; i < 400 && !cond(); i++) await new Promise((r) => setTimeout(r, 5));
  expect(cond()).toBe(true);
};

describe('start', () => {
  it('settles with the run built from the stream, body as given', async () => {
    await service.route('POST', '/agent/run', stream(ok()));
    await session.start({ ...opts, intent: 'ask', context_blocks: [{ role: 'selected_text', text: 'abc' }], target_focus_app_name: 'Word' });
    expect(session.getState()).toMatchObject({ run_id: 'r1', status: 'succeeded', final_answer_markdown: 'done', target_focus_app_name: 'Word' });
    expect(session.getState().context_blocks).toEqual([{ id: 'selected_text-0', role: 'selected_text', source: 'selected_text', chars: 3, truncated: false, preview: 'abc' }]);
    expect(await bodies('/agent/run')).toEqual([{ ...opts, intent: 'ask', context_blocks: [{ role: 'selected_text', text: 'abc' }], target_focus_app_name: 'Word' }]);
  });

  it.each([
    { name: 'closed without run_end', answer: stream([frame({ type: 'run_start', run_id: 'r1' })]), code: 'transport_closed', message: 'stream ended without a final event' },
    { name: 'cut mid-stream', answer: stream([frame({ type: 'run_start', run_id: 'r1' }), 'data: {"ty'], false), code: 'transport_error', message: null },
    { name: 'answered 502', answer: json(502, 'bad gateway'), code: 'transport_error', message: '/agent/run returned HTTP 502' },
  ])('$name → failed with $code', async ({ answer, code, message }) => {
    await service.route('POST', '/agent/run', answer);
    await expect(session.start(opts)).resolves.toBeUndefined();
    const s = session.getState();
    expect(s.status).toBe('failed');
    expect(s.error?.code).toBe(code);
    if (message) expect(s.error?.message_safe).toBe(message);
    expect(errors.map((e) => e.code)).toContain(code);
  });

  it('keeps the service error when the stream closes after it', async () => {
    await service.route('POST', '/agent/run', stream([frame({ type: 'run_start', run_id: 'r1' }), frame({ type: 'run_error', code: 'max_steps_exceeded', message_safe: 'x' })]));
    await session.start(opts);
    expect(session.getState()).toMatchObject({ status: 'failed', error: { code: 'max_steps_exceeded' } });
  });

  it('a stop while the stream is held leaves aborted and reports nothing', async () => {
    const held = service.gate();
    await service.route('POST', '/agent/run', stream([frame({ type: 'run_start', run_id: 'r1' }), held.hold, frame({ type: 'run_end', status: 'succeeded' })]));
    await service.route('POST', '/agent/abort', json(200, { ok: true }));
    const started = session.start(opts);
    await until(() => session.getState().status === 'running');
    await session.abortRun();
    await started;
    await held.open();
    expect(session.getState().status).toBe('aborted');
    expect(errors).toEqual([]);
    expect(await bodies('/agent/abort')).toEqual([{ run_id: 'r1' }]);
  });

  it("a new start cancels the old stream, whose later frames change nothing", async () => {
    const old = service.gate();
    const fresh = service.gate();
    await service.route('POST', '/agent/run', stream([frame({ type: 'run_start', run_id: 'old' }), old.hold, frame({ type: 'final_answer_delta', delta: 'stale' }) + frame({ type: 'run_end', status: 'succeeded' })]));
    const first = session.start(opts);
    await until(() => session.getState().run_id === 'old');
    await service.route('POST', '/agent/run', stream([frame({ type: 'run_start', run_id: 'new' }), fresh.hold]));
    const second = session.start(opts);
    await until(() => session.getState().run_id === 'new');
    // The old stream goes on after the new one began; then the new one ends early.
    await old.open();
    await new Promise((r) => setTimeout(r, 50));
    await fresh.open();
    await first;
    await second;
    const s = session.getState();
    expect(s.run_id).toBe('new');
    expect(s.final_answer_markdown).toBe('');
    expect(s.status).toBe('failed');
  });
  it('a cancelled stream that still delivers cannot reach the state', async () => {
    // A transport that ignores its cancellation: the generation guard alone keeps the new state clean.
    const streams: Array<(e: Record<string, unknown>) => void> = [];
    const ends: Array<() => void> = [];
    const deaf = {
      run: (_b: unknown, h: { onEvent: (e: Record<string, unknown>) => void }) => {
        streams.push(h.onEvent);
        return new Promise<void>((r) => ends.push(r));
      },
    } as unknown as AgentRunClient;
    const s = new AgentRunSession(deaf, { readContextFiles: async () => [], abortedErrorText: () => '' });
    const first = s.start(opts);
    streams[0]({ type: 'run_start', run_id: 'old' });
    const second = s.start(opts);
    streams[1]({ type: 'run_start', run_id: 'new' });
    streams[0]({ type: 'final_answer_delta', delta: 'stale' });
    ends[0]();
    await first;
    expect(s.getState()).toMatchObject({ run_id: 'new', status: 'running', final_answer_markdown: '' });
    streams[1]({ type: 'run_end', status: 'succeeded' });
    ends[1]();
    await second;
    expect(s.getState().status).toBe('succeeded');
  });
});

describe('follow-up, clarification and retry', () => {
  async function finished(runId = 'r1'): Promise<AgentRunState> {
    await service.route('POST', '/agent/run', stream(ok(runId)));
    await session.start(opts);
    return session.getState();
  }

  it('a follow-up is a new turn carrying the redacted text and the files read first', async () => {
    const first = await finished();
    await service.route('POST', '/agent/continue', stream([frame({ type: 'final_answer_end', answer: { answer_markdown: 'second' } }), frame({ type: 'run_end', status: 'succeeded' })]));
    await session.continueRun('  look at C:\\a\\b.txt  ', ['C:\\a\\b.txt']);
    expect(session.turns).toEqual([first]);
    expect(session.getState()).toMatchObject({ run_id: 'r1', status: 'succeeded', instruction_redacted: 'look at <path>', final_answer_markdown: 'second' });
    expect(await bodies('/agent/continue')).toEqual([{ run_id: 'r1', follow_up: 'look at C:\\a\\b.txt', context_uploads: [{ filename: 'C:\\a\\b.txt', content_base64: 'AA==' }] }]);
  });

  it('a follow-up after the service dropped the run fails with the aborted-task text and rejects', async () => {
    await finished();
    await service.route('POST', '/agent/continue', json(409, { error: 'run_aborted' }));
    await expect(session.continueRun('more')).rejects.toThrow('/agent/continue returned HTTP 409');
    expect(session.getState()).toMatchObject({ status: 'failed', error: { code: 'continue_after_abort', message_safe: ABORTED_TEXT } });
  });

  it.each([
    { op: 'continue', path: '/agent/continue', call: () => session.continueRun('more'), code: 'continue_transport_error', closed: 'continue stream ended without a final event' },
    { op: 'retry', path: '/agent/retry', call: () => session.retryRun(), code: 'retry_transport_error', closed: 'retry stream ended without a final event' },
  ])('$op: a failure rejects with $code, an early end is transport_closed', async ({ path, call, code, closed }) => {
    await finished();
    await service.route('POST', path, json(500, 'x'));
    await expect(call()).rejects.toThrow(`${path} returned HTTP 500`);
    expect(session.getState()).toMatchObject({ status: 'failed', error: { code } });
    await service.route('POST', path, stream([frame({ type: 'run_start', run_id: 'r1' })]));
    await expect(call()).resolves.toBeUndefined();
    expect(session.getState()).toMatchObject({ status: 'failed', error: { code: 'transport_closed', message_safe: closed } });
    expect((await bodies(path)).every((b) => b.run_id === 'r1')).toBe(true);
  });

  it('a clarification answer resumes the run on its own stream', async () => {
    await service.route('POST', '/agent/run', stream([frame({ type: 'run_start', run_id: 'r1' }), frame({ type: 'step_start', step_id: 's1', kind: 'clarify' }), frame({ type: 'clarify_ask', step_id: 's1', question: 'Which?', suggested: ['a'] })]));
    await session.start(opts);
    expect(session.getState().status).toBe('awaiting_clarification');
    await service.route('POST', '/agent/clarify-resolve', stream([frame({ type: 'clarify_resolved', step_id: 's1' })]));
    await expect(session.resolveClarify(' a ')).resolves.toBeUndefined();
    expect(await bodies('/agent/clarify-resolve')).toEqual([{ run_id: 'r1', answer: 'a' }]);
    expect(session.getState()).toMatchObject({ status: 'failed', error: { code: 'transport_closed', message_safe: 'clarify-resolve stream ended without a final event' } });
  });

  it('every failed precondition rejects with its message and changes nothing', async () => {
    const idle = session.getState();
    const fresh: Array<[() => Promise<void>, string]> = [
      [() => session.continueRun('   '), PRECONDITION.emptyFollowUp],
      [() => session.continueRun('x'), PRECONDITION.noRunToContinue],
      [() => session.resolveClarify(' '), PRECONDITION.emptyClarify],
      [() => session.resolveClarify('x'), PRECONDITION.noRunToResolve],
      [() => session.retryRun(), PRECONDITION.noRunToRetry],
    ];
    for (const [call, message] of fresh) await expect(call()).rejects.toThrow(message);
    expect(session.getState()).toBe(idle);

    const done = await finished();
    await expect(session.resolveClarify('x')).rejects.toThrow(PRECONDITION.notAwaiting);
    failRead = true;
    await expect(session.continueRun('x', ['a.txt'])).rejects.toThrow(/not approved/);
    expect(session.getState()).toBe(done);
    expect(session.turns).toEqual([]);
    failRead = false;

    // Held streams keep the in-flight flags up and the run running.
    const held = service.gate();
    await service.route('POST', '/agent/retry', stream([frame({ type: 'run_start', run_id: 'r1' }), held.hold, frame({ type: 'run_end', status: 'succeeded' })]));
    const retrying = session.retryRun();
    await until(() => session.getState().status === 'running');
    const running = session.getState();
    const busy: Array<[() => Promise<void>, string]> = [
      [() => session.retryRun(), PRECONDITION.retryInFlight],
      [() => session.continueRun('x'), PRECONDITION.continueWhileRunning],
    ];
    for (const [call, message] of busy) await expect(call()).rejects.toThrow(message);
    expect(session.getState()).toBe(running);
    await held.open();
    await retrying;

    const held2 = service.gate();
    await service.route('POST', '/agent/continue', stream([held2.hold, frame({ type: 'run_end', status: 'succeeded' })]));
    const continuing = session.continueRun('x');
    await until(() => session.inFlight.continuing && session.getState().status === 'running');
    await expect(session.continueRun('y')).rejects.toThrow(PRECONDITION.continueInFlight);
    await held2.open();
    await continuing;
    expect(session.turns.length).toBe(1);
  });

  it('stopping a finished run still tells the service its run_id, and a failing stop is only logged', async () => {
    await finished('done-run');
    await service.route('POST', '/agent/abort', json(404, { error: 'run_not_found' }));
    await session.abortRun();
    expect(await bodies('/agent/abort')).toEqual([{ run_id: 'done-run' }]);
    expect(session.getState().status).toBe('succeeded');
    expect(errors).toEqual([{ code: 'abort_failed', message: 'run_not_found' }]);
    session.abort();
    expect(session.getState().status).toBe('succeeded');
  });
});
