// The card's run operations: start, follow-up, clarification answer, retry and stop, each on the
// one event stream the card may hold open, with the state the stream's events build up.

import { AgentRunClient, AgentRunTransportError, type ContextUpload, type RunBody, type StreamHandlers } from './client';
import { redactInstruction } from './redact';
import { clearedTurn, contextChips, initialState, reduce, type AgentRunState, type ContextBlock, type RunError } from './state';

export interface StartOptions {
  instruction: string;
  trace_id: string;
  parent_task_id: string;
  intent?: string;
  context_blocks?: ContextBlock[];
  target_focus_app_name?: string;
}

export interface SessionHost {
  /** read_context_files: the attached files' names and contents. */
  readContextFiles: (paths: string[]) => Promise<ContextUpload[]>;
  /** The catalogue text shown when the service no longer knows the run. */
  abortedErrorText: () => string;
  /** Transport failures and skipped payloads; logged by the card. */
  onError?: (code: string, error: Error) => void;
  /** Called after every change of the state or of the in-flight flags. */
  onChange?: () => void;
}

export const PRECONDITION = {
  emptyFollowUp: 'empty follow_up',
  noRunToContinue: 'no run to continue',
  continueInFlight: 'a previous continue is still in flight',
  continueWhileRunning: 'cannot continue while still running',
  emptyClarify: 'empty clarify answer',
  noRunToResolve: 'no run to resolve',
  clarifyInFlight: 'a previous clarify-resolve is still in flight',
  notAwaiting: 'run is not awaiting clarification',
  retryInFlight: 'a previous retry is still in flight',
  noRunToRetry: 'no run to retry',
  retryWhileRunning: 'cannot retry while still running',
} as const;

const isLive = (s: AgentRunState) => s.status === 'running' || s.status === 'awaiting_clarification';

interface OpenStream {
  generation: number;
  controller: AbortController;
}

interface Ending {
  failCode: string;
  closedText: string;
  /** Maps a failure to the error shown; the fail code with the failure's message otherwise. */
  classify?: (e: Error) => RunError | null;
  /** When the state already carries an error, a failure keeps it. */
  keepError: boolean;
}

export class AgentRunSession {
  private current: AgentRunState = initialState();
  private finished: AgentRunState[] = [];
  private open: OpenStream | null = null;
  private generation = 0;
  private flags = { continuing: false, resolving: false, retrying: false, stopping: false };

  constructor(
    private readonly client: AgentRunClient,
    private readonly host: SessionHost,
  ) {}

  getState(): AgentRunState {
    return this.current;
  }

  /** Earlier turns of this run, oldest first. */
  get turns(): readonly AgentRunState[] {
    return this.finished;
  }

  get inFlight(): Readonly<{ continuing: boolean; resolving: boolean; retrying: boolean; stopping: boolean }> {
    return { ...this.flags };
  }

  async start(options: StartOptions): Promise<void> {
    this.cancelOpen(true);
    this.finished = [];
    this.current = {
      ...initialState(),
      context_blocks: contextChips(options.context_blocks),
      target_focus_app_name: options.target_focus_app_name ?? null,
    };
    this.changed();
    const body: RunBody = { instruction: options.instruction, trace_id: options.trace_id, parent_task_id: options.parent_task_id };
    if (options.intent !== undefined) body.intent = options.intent;
    if (options.context_blocks !== undefined) body.context_blocks = options.context_blocks;
    if (options.target_focus_app_name !== undefined) body.target_focus_app_name = options.target_focus_app_name;
    // start reports its outcome through the state; it never rejects.
    await this.drive((h, signal) => this.client.run(body, h, signal), {
      failCode: 'transport_error',
      closedText: 'stream ended without a final event',
      keepError: true,
    });
  }

  async continueRun(text: string, attachmentPaths: readonly string[] = []): Promise<void> {
    const followUp = text.trim();
    const s = this.current;
    if (followUp === '') throw new Error(PRECONDITION.emptyFollowUp);
    if (!s.run_id) throw new Error(PRECONDITION.noRunToContinue);
    if (this.flags.continuing) throw new Error(PRECONDITION.continueInFlight);
    if (isLive(s)) throw new Error(PRECONDITION.continueWhileRunning);
    const runId = s.run_id;
    this.setFlag('continuing', true);
    try {
      let uploads: ContextUpload[] = [];
      // The files are read before anything changes: a refused file fails the follow-up alone.
      if (attachmentPaths.length > 0) uploads = await this.host.readContextFiles([...attachmentPaths]);
      this.finished = [...this.finished, this.current];
      this.current = { ...clearedTurn(this.current), status: 'running', instruction_redacted: redactInstruction(followUp) };
      this.changed();
      const body: { run_id: string; follow_up: string; context_uploads?: ContextUpload[] } = { run_id: runId, follow_up: followUp };
      if (uploads.length > 0) body.context_uploads = uploads;
      const failure = await this.drive((h, signal) => this.client.continue(body, h, signal), {
        failCode: 'continue_transport_error',
        closedText: 'continue stream ended without a final event',
        keepError: false,
        classify: (e) =>
          e instanceof AgentRunTransportError && e.status === 409
            ? { code: 'continue_after_abort', message_safe: this.host.abortedErrorText() }
            : null,
      });
      if (failure) throw failure;
    } finally {
      this.setFlag('continuing', false);
    }
  }

  async resolveClarify(answer: string): Promise<void> {
    const trimmed = answer.trim();
    const s = this.current;
    if (trimmed === '') throw new Error(PRECONDITION.emptyClarify);
    if (!s.run_id) throw new Error(PRECONDITION.noRunToResolve);
    if (this.flags.resolving) throw new Error(PRECONDITION.clarifyInFlight);
    if (s.status !== 'awaiting_clarification') throw new Error(PRECONDITION.notAwaiting);
    const runId = s.run_id;
    this.setFlag('resolving', true);
    try {
      this.current = { ...this.current, status: 'running', error: null };
      this.changed();
      const failure = await this.drive((h, signal) => this.client.clarifyResolve({ run_id: runId, answer: trimmed }, h, signal), {
        failCode: 'clarify_resolve_transport_error',
        closedText: 'clarify-resolve stream ended without a final event',
        keepError: false,
      });
      if (failure) throw failure;
    } finally {
      this.setFlag('resolving', false);
    }
  }

  async retryRun(): Promise<void> {
    const s = this.current;
    if (this.flags.retrying) throw new Error(PRECONDITION.retryInFlight);
    if (!s.run_id) throw new Error(PRECONDITION.noRunToRetry);
    if (isLive(s)) throw new Error(PRECONDITION.retryWhileRunning);
    const runId = s.run_id;
    this.setFlag('retrying', true);
    try {
      const failure = await this.drive((h, signal) => this.client.retry({ run_id: runId }, h, signal), {
        failCode: 'retry_transport_error',
        closedText: 'retry stream ended without a final event',
        keepError: false,
      });
      if (failure) throw failure;
    } finally {
      this.setFlag('retrying', false);
    }
  }

  /** The user's stop: the stream ends, and the service is told for whatever run the card shows. */
  async abortRun(): Promise<void> {
    if (this.flags.stopping) return;
    this.setFlag('stopping', true);
    try {
      this.cancelOpen(true);
      const runId = this.current.run_id;
      if (runId) {
        try {
          await this.client.abort({ run_id: runId });
        } catch (e) {
          this.host.onError?.('abort_failed', e instanceof Error ? e : new Error(String(e)));
        }
      }
    } finally {
      this.setFlag('stopping', false);
    }
  }

  /** Ends the open stream without telling the service. */
  abort(): void {
    this.cancelOpen(true);
  }

  // Cancels the open stream; its later events and its end are ignored (the generation moves on).
  private cancelOpen(markAborted: boolean): void {
    const open = this.open;
    this.open = null;
    this.generation++;
    open?.controller.abort();
    if (markAborted && isLive(this.current)) {
      this.current = { ...this.current, status: 'aborted' };
      this.changed();
    }
  }

  private async drive(call: (h: StreamHandlers, signal: AbortSignal) => Promise<void>, ending: Ending): Promise<Error | null> {
    this.cancelOpen(false);
    const generation = this.generation;
    const controller = new AbortController();
    this.open = { generation, controller };
    const ours = () => this.generation === generation;
    const handlers: StreamHandlers = {
      onEvent: (event) => {
        if (!ours()) return;
        this.current = reduce(this.current, event);
        this.changed();
      },
      onTransportError: (e) => {
        if (ours()) this.host.onError?.('malformed_event', e);
      },
    };
    let failure: Error | null = null;
    try {
      await call(handlers, controller.signal);
    } catch (e) {
      if (!controller.signal.aborted) failure = e instanceof Error ? e : new Error(String(e));
    }
    if (!ours()) return null;
    this.open = null;
    if (failure) {
      const error = ending.classify?.(failure) ?? { code: ending.failCode, message_safe: failure.message };
      const keep = ending.keepError && this.current.error !== null;
      this.current = { ...this.current, status: 'failed', error: keep ? this.current.error : error };
      this.host.onError?.(error.code, failure);
      this.changed();
      return failure;
    }
    if (this.current.status === 'running') {
      const error = this.current.error ?? { code: 'transport_closed', message_safe: ending.closedText };
      this.current = { ...this.current, status: 'failed', error };
      this.host.onError?.('transport_closed', new Error(ending.closedText));
      this.changed();
    }
    return null;
  }

  private setFlag(name: keyof AgentRunSession['flags'], value: boolean): void {
    this.flags[name] = value;
    this.changed();
  }

  private changed(): void {
    this.host.onChange?.();
  }
}
