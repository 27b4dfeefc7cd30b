// The state one turn of an agent run builds up from the service's events, and the pure reducer
// that applies one event to it.

export type RunStatus = 'idle' | 'running' | 'awaiting_clarification' | 'succeeded' | 'failed' | 'aborted';
export type StepStatus = 'running' | 'succeeded' | 'failed';
export type MeterLevel = 'ok' | 'warn' | 'critical';

export interface ToolCall {
  call_id: string;
  step_id: string;
  tool_name: string;
  args_safe: Record<string, unknown>;
  ok: boolean | null;
  summary: string | null;
  details_safe: unknown;
  args_progress_bytes: number | null;
}

export interface Clarify {
  question: string;
  suggested_answers: string[];
  required: boolean;
}

export interface Step {
  step_id: string;
  kind: string;
  status: StepStatus;
  tool_calls: ToolCall[];
  clarify: Clarify | null;
  narration: string;
}

export interface Citation {
  citation_id: string;
  url: string;
  title: string;
  source: string;
  published_at: string;
  snippet: string;
}

export interface Artifact {
  artifact_id: string;
  filename: string;
  ext: string;
  size_bytes: number;
  status: string;
}

export interface RunError {
  code: string;
  message_safe: string;
}

export interface ContextMeter {
  used: number;
  budget: number;
  pct: number;
  level: MeterLevel;
}

/** A task's context block as the task hands it over. */
export interface ContextBlock {
  id?: string;
  role?: string;
  source?: string;
  text?: string;
  captured_at?: unknown;
  chars?: number;
  truncated?: boolean;
}

/** A context block as the card shows it. */
export interface ContextChip {
  id: string;
  role: string;
  source: string;
  chars: number;
  truncated: boolean;
  preview: string;
}

export interface AgentRunState {
  run_id: string | null;
  status: RunStatus;
  intent: string | null;
  instruction_redacted: string | null;
  steps: Step[];
  citations: Citation[];
  artifacts: Artifact[];
  narration: string;
  final_answer_markdown: string;
  final_answer: Record<string, unknown> | null;
  error: RunError | null;
  contextMeter: ContextMeter | null;
  context_blocks: ContextChip[];
  target_focus_app_name: string | null;
  revision: number;
}

export type AgentEvent = Record<string, unknown> & { type?: unknown };

// What every new turn starts without.
function emptyTurn() {
  return {
    steps: [],
    citations: [],
    artifacts: [],
    narration: '',
    final_answer_markdown: '',
    final_answer: null,
    error: null,
    contextMeter: null,
  };
}

export function initialState(): AgentRunState {
  return {
    ...emptyTurn(),
    run_id: null,
    status: 'idle',
    intent: null,
    instruction_redacted: null,
    context_blocks: [],
    target_focus_app_name: null,
    revision: 0,
  };
}

export const PREVIEW_CHARS = 200;

export function contextChips(blocks: readonly ContextBlock[] | null | undefined): ContextChip[] {
  return (blocks ?? []).map((b, i) => {
    const role = str(b.role);
    const source = str(b.source) || role;
    const text = str(b.text);
    return {
      id: str(b.id) || `${source || role}-${i}`,
      role,
      source,
      chars: typeof b.chars === 'number' && Number.isFinite(b.chars) ? b.chars : text.length,
      truncated: b.truncated === true,
      preview: text.slice(0, PREVIEW_CHARS),
    };
  });
}

/** What a new turn or a fresh run_start leaves of a state: the run's identity and context. */
export function clearedTurn(s: AgentRunState): AgentRunState {
  return { ...s, ...emptyTurn() };
}

export function meterLevel(pct: number): MeterLevel {
  if (pct >= 0.9) return 'critical';
  if (pct >= 0.7) return 'warn';
  return 'ok';
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

function strOrNull(v: unknown): string | null {
  return typeof v === 'string' ? v : null;
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function obj(v: unknown): Record<string, unknown> | null {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function mapStep(s: AgentRunState, stepId: string, f: (step: Step) => Step): AgentRunState {
  return { ...s, steps: s.steps.map((st) => (st.step_id === stepId ? f(st) : st)) };
}

function settleRunning(steps: Step[], to: StepStatus, only?: (st: Step) => boolean): Step[] {
  return steps.map((st) => (st.status === 'running' && (!only || only(st)) ? { ...st, status: to } : st));
}

function citationOf(v: unknown): Citation | null {
  const c = obj(v);
  if (!c || typeof c.citation_id !== 'string') return null;
  return {
    citation_id: c.citation_id,
    url: str(c.url),
    title: str(c.title),
    source: str(c.source),
    published_at: str(c.published_at),
    snippet: str(c.snippet),
  };
}

function artifactOf(v: unknown): Artifact | null {
  const a = obj(v);
  if (!a || typeof a.artifact_id !== 'string') return null;
  return { artifact_id: a.artifact_id, filename: str(a.filename), ext: str(a.ext), size_bytes: num(a.size_bytes), status: str(a.status) };
}

function applyEvent(s: AgentRunState, e: AgentEvent): AgentRunState {
  switch (e.type) {
    case 'run_start':
      return {
        ...clearedTurn(s),
        status: 'running',
        run_id: strOrNull(e.run_id),
        intent: strOrNull(e.intent),
        instruction_redacted: strOrNull(e.instruction_redacted),
      };
    case 'step_start':
      return {
        ...s,
        steps: [
          ...settleRunning(s.steps, 'succeeded'),
          { step_id: str(e.step_id), kind: str(e.kind), status: 'running', tool_calls: [], clarify: null, narration: '' },
        ],
      };
    case 'tool_start': {
      const call: ToolCall = {
        call_id: str(e.call_id),
        step_id: str(e.step_id),
        tool_name: str(e.tool_name),
        args_safe: obj(e.args_safe) ?? {},
        ok: null,
        summary: null,
        details_safe: null,
        args_progress_bytes: null,
      };
      return mapStep(s, call.step_id, (st) => ({ ...st, tool_calls: [...st.tool_calls, call] }));
    }
    case 'tool_delta': {
      const bytes = obj(e.args_progress)?.bytes;
      if (typeof bytes !== 'number') return s;
      return mapStep(s, str(e.step_id), (st) => ({
        ...st,
        tool_calls: st.tool_calls.map((c) => (c.call_id === e.call_id ? { ...c, args_progress_bytes: bytes } : c)),
      }));
    }
    case 'tool_end':
      return mapStep(s, str(e.step_id), (st) => {
        const calls = st.tool_calls.map((c) =>
          c.call_id === e.call_id
            ? { ...c, ok: typeof e.ok === 'boolean' ? e.ok : null, summary: strOrNull(e.summary), details_safe: e.details_safe ?? null }
            : c,
        );
        // One failed call marks its step failed for good.
        const failed = calls.some((c) => c.ok === false);
        return { ...st, tool_calls: calls, status: failed ? 'failed' : st.status };
      });
    case 'clarify_ask': {
      const suggested = Array.isArray(e.suggested) ? e.suggested.filter((x): x is string => typeof x === 'string') : [];
      const clarify: Clarify = { question: str(e.question), suggested_answers: suggested, required: true };
      return { ...mapStep(s, str(e.step_id), (st) => ({ ...st, clarify })), status: 'awaiting_clarification' };
    }
    case 'clarify_resolved':
      return { ...mapStep(s, str(e.step_id), (st) => ({ ...st, status: 'succeeded' })), status: 'running' };
    case 'text_delta': {
      const delta = str(e.delta);
      let last = -1;
      s.steps.forEach((st, i) => {
        if (st.status === 'running') last = i;
      });
      if (last < 0) return { ...s, narration: s.narration + delta };
      return { ...s, steps: s.steps.map((st, i) => (i === last ? { ...st, narration: st.narration + delta } : st)) };
    }
    case 'artifact_added': {
      const a = artifactOf(e.artifact);
      if (!a || s.artifacts.some((x) => x.artifact_id === a.artifact_id)) return s;
      return { ...s, artifacts: [...s.artifacts, a] };
    }
    case 'citation_added': {
      const c = citationOf(e.citation);
      if (!c || s.citations.some((x) => x.citation_id === c.citation_id)) return s;
      return { ...s, citations: [...s.citations, c] };
    }
    case 'final_answer_delta':
      return { ...s, final_answer_markdown: s.final_answer_markdown + str(e.delta) };
    case 'final_answer_end': {
      const answer = obj(e.answer);
      return {
        ...s,
        final_answer_markdown: str(answer?.answer_markdown),
        final_answer: answer,
        steps: settleRunning(s.steps, 'succeeded', (st) => st.kind === 'finalize'),
      };
    }
    case 'run_end': {
      const status = typeof e.status === 'string' ? (e.status as RunStatus) : s.status;
      return { ...s, status, steps: settleRunning(s.steps, status === 'succeeded' ? 'succeeded' : 'failed') };
    }
    case 'run_error':
      return { ...s, error: { code: str(e.code), message_safe: str(e.message_safe) } };
    case 'context_meter': {
      const raw = num(e.pct);
      const pct = Math.min(1, Math.max(0, raw));
      return { ...s, contextMeter: { used: num(e.used_tokens), budget: num(e.budget), pct, level: meterLevel(pct) } };
    }
    default:
      return s;
  }
}

/** Applies one event; every event, whatever its type, counts one revision. */
export function reduce(s: AgentRunState, e: AgentEvent): AgentRunState {
  const next = applyEvent(s, e);
  return { ...next, revision: s.revision + 1 };
}
