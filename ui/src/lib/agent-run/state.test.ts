import { describe, expect, it } from 'vitest';
import { initialState, reduce, type AgentEvent, type AgentRunState } from './state';

const run = (events: AgentEvent[], from: AgentRunState = initialState()) => events.reduce(reduce, from);
const started: AgentEvent[] = [{ type: 'run_start', run_id: 'r1', intent: 'ask', instruction_redacted: 'do it' }];

describe('the run state reducer', () => {
  it('counts a revision for every event, unknown types included, and changes nothing else for them', () => {
    const s = run([...started, { type: 'thought_delta' }, { type: 'something_new', x: 1 }, {}]);
    expect(s.revision).toBe(4);
    expect({ ...s, revision: 0 }).toEqual({ ...run(started), revision: 0 });
  });

  it('run_start sets the run and clears what an earlier stream left', () => {
    const before = run([
      ...started,
      { type: 'step_start', step_id: 's1', kind: 'tool_call' },
      { type: 'citation_added', citation: { citation_id: 'c1', url: 'https://a' } },
      { type: 'run_error', code: 'x', message_safe: 'y' },
      { type: 'context_meter', used_tokens: 1, budget: 2, pct: 0.5 },
      { type: 'final_answer_delta', delta: 'ans' },
    ]);
    const s = reduce(before, { type: 'run_start', run_id: 'r2', intent: null, instruction_redacted: 'again' });
    expect(s).toMatchObject({ run_id: 'r2', status: 'running', intent: null, instruction_redacted: 'again', steps: [], citations: [], error: null, contextMeter: null, final_answer_markdown: '' });
  });

  it('keeps a step failed once one of its calls failed', () => {
    const s = run([
      ...started,
      { type: 'step_start', step_id: 's1', kind: 'tool_call' },
      { type: 'tool_start', step_id: 's1', call_id: 'a', tool_name: 'web_search', args_safe: { query: 'q' } },
      { type: 'tool_start', step_id: 's1', call_id: 'b', tool_name: 'web_fetch', args_safe: {} },
      { type: 'tool_delta', step_id: 's1', call_id: 'b', args_progress: { bytes: 42 } },
      { type: 'tool_end', step_id: 's1', call_id: 'a', ok: false, summary: 'boom' },
      { type: 'tool_end', step_id: 's1', call_id: 'b', ok: true, details_safe: { n: 1 } },
    ]);
    const [step] = s.steps;
    expect(step.status).toBe('failed');
    expect(step.tool_calls).toEqual([
      { call_id: 'a', step_id: 's1', tool_name: 'web_search', args_safe: { query: 'q' }, ok: false, summary: 'boom', details_safe: null, args_progress_bytes: null },
      { call_id: 'b', step_id: 's1', tool_name: 'web_fetch', args_safe: {}, ok: true, summary: null, details_safe: { n: 1 }, args_progress_bytes: 42 },
    ]);
    // A later step settles nothing that already failed.
    expect(reduce(s, { type: 'step_start', step_id: 's2', kind: 'x' }).steps.map((x) => x.status)).toEqual(['failed', 'running']);
  });

  it('puts text_delta on the last running step, else on the run', () => {
    const s = run([
      ...started,
      { type: 'text_delta', delta: 'before ' },
      { type: 'step_start', step_id: 's1', kind: 'thought' },
      { type: 'text_delta', delta: 'in s1' },
      { type: 'run_end', status: 'succeeded' },
      { type: 'text_delta', delta: 'after' },
    ]);
    expect(s.narration).toBe('before after');
    expect(s.steps[0].narration).toBe('in s1');
  });

  it('step_start settles running steps; clarify ask and resolve move the status', () => {
    let s = run([...started, { type: 'step_start', step_id: 's1', kind: 'tool_call' }, { type: 'step_start', step_id: 's2', kind: 'clarify' }]);
    expect(s.steps.map((x) => x.status)).toEqual(['succeeded', 'running']);
    s = reduce(s, { type: 'clarify_ask', step_id: 's2', question: 'Which?', suggested: ['a', 'b', 3] });
    expect(s.status).toBe('awaiting_clarification');
    expect(s.steps[1].clarify).toEqual({ question: 'Which?', suggested_answers: ['a', 'b'], required: true });
    s = reduce(s, { type: 'clarify_resolved', step_id: 's2' });
    expect(s.status).toBe('running');
    expect(s.steps[1].status).toBe('succeeded');
  });

  it('keeps artifacts and citations unique by id, in arrival order', () => {
    const s = run([
      ...started,
      { type: 'artifact_added', artifact: { artifact_id: 'a1', filename: 'x.docx', ext: 'docx', size_bytes: 5, status: 'staged' } },
      { type: 'artifact_added', artifact: { artifact_id: 'a1', filename: 'other.pdf' } },
      { type: 'artifact_added', artifact: { artifact_id: 'a2', filename: 'y.md' } },
      { type: 'citation_added', citation: { citation_id: 'c1', title: 'one' } },
      { type: 'citation_added', citation: { citation_id: 'c1', title: 'again' } },
    ]);
    expect(s.artifacts.map((a) => a.filename)).toEqual(['x.docx', 'y.md']);
    expect(s.citations.map((c) => c.title)).toEqual(['one']);
  });

  it.each([
    { pct: 1.3, shown: 1, level: 'critical' },
    { pct: 0.9, shown: 0.9, level: 'critical' },
    { pct: 0.7, shown: 0.7, level: 'warn' },
    { pct: 0.69, shown: 0.69, level: 'ok' },
    { pct: -2, shown: 0, level: 'ok' },
  ])('context_meter pct $pct → $shown, $level', ({ pct, shown, level }) => {
    const s = reduce(initialState(), { type: 'context_meter', used_tokens: 1200, budget: 8000, pct });
    expect(s.contextMeter).toEqual({ used: 1200, budget: 8000, pct: shown, level });
  });

  it('the final answer replaces the streamed text and settles finalize steps', () => {
    const s = run([
      ...started,
      { type: 'step_start', step_id: 's1', kind: 'tool_call' },
      { type: 'final_answer_delta', delta: 'par' },
      { type: 'final_answer_delta', delta: 'tial' },
    ]);
    expect(s.final_answer_markdown).toBe('partial');
    const f = run([{ type: 'step_start', step_id: 's2', kind: 'finalize' }, { type: 'final_answer_end', answer: { answer_markdown: 'Done.' } }], s);
    expect(f.final_answer_markdown).toBe('Done.');
    expect(f.final_answer).toEqual({ answer_markdown: 'Done.' });
    expect(f.steps.map((x) => x.status)).toEqual(['succeeded', 'succeeded']);
  });

  it.each([
    { status: 'succeeded', steps: 'succeeded' },
    { status: 'failed', steps: 'failed' },
    { status: 'aborted', steps: 'failed' },
  ])('run_end $status leaves running steps $steps; run_error keeps the status', ({ status, steps }) => {
    const s = run([
      ...started,
      { type: 'step_start', step_id: 's1', kind: 'tool_call' },
      { type: 'run_error', code: 'max_steps_exceeded', message_safe: 'too long' },
    ]);
    expect(s.status).toBe('running');
    expect(s.error).toEqual({ code: 'max_steps_exceeded', message_safe: 'too long' });
    const e = reduce(s, { type: 'run_end', status });
    expect(e.status).toBe(status);
    expect(e.steps[0].status).toBe(steps);
  });
});
