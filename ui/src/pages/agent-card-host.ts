// The agent card's host: takes HelpMeDo tasks over from the program, runs each in the one run
// card the page shows, and reports every task's outcome back exactly once. It also hands the
// card its services (copy, artifacts, attachments) and its window chrome.
import { t } from '../lib/i18n';
import { invoke } from '../lib/ipc';
import { AgentRunCard, type AgentRunCardHost } from '../lib/agent-run/card';
import type { AgentRunAccess, AgentRunClient, ContextUpload } from '../lib/agent-run/client';
import type { StartOptions } from '../lib/agent-run/session';
import type { AgentRunState, Artifact, ContextBlock } from '../lib/agent-run/state';

/** Statuses a task may have and still be taken; a HelpMeDo task is running when it is created. */
export const TAKEN_STATUSES: ReadonlySet<string> = new Set(['pending', 'running', 'transcribing', 'organizing', 'in_progress']);
/** Execution paths the desktop card runs; the others are answered by the program itself. */
export const CARD_EXECUTION_PATHS: readonly string[] = ['text_generate', 'search'];
/** Intents the agent service knows; any other hint is dropped. */
export const SERVICE_INTENTS: ReadonlySet<string> = new Set(['research', 'draft', 'qa', 'translate', 'mixed', 'unknown']);
/** Reported for a success whose answer is blank, so the task list never shows an empty result. */
export const EMPTY_ANSWER_TEXT = '这次没能整理出结果，可以再试一次～';
export const NOTICE_MS = 2800;

/** What the host needs of its window. */
export interface CardWindowLike {
  show(): Promise<void>;
  hide(): Promise<void>;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
}

export interface AgentCardHostOptions {
  root: HTMLElement;
  window: CardWindowLike;
  executionPaths?: readonly string[];
  access: AgentRunAccess;
  /** The run transport; one over `access` when left out. */
  client?: AgentRunClient;
  frame?: (cb: () => void) => void;
  later?: (cb: () => void, ms: number) => void;
}

export type ReportFields =
  | { status: 'succeeded'; text: string }
  | { status: 'failed'; errorCode?: string; errorMessageSafe?: string }
  | { status: 'aborted' };

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isLive = (s: AgentRunState) => s.status === 'running' || s.status === 'awaiting_clarification';
const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v !== '';

/** The report a finished stream gives; null while the run waits for a clarification. */
export function reportFor(s: AgentRunState): ReportFields | null {
  switch (s.status) {
    case 'succeeded': {
      const own = s.final_answer?.answer_markdown;
      const text = nonEmpty(own) ? own : s.final_answer_markdown;
      return { status: 'succeeded', text: text.trim() === '' ? EMPTY_ANSWER_TEXT : text };
    }
    case 'failed': {
      const fields: ReportFields = { status: 'failed' };
      if (s.error?.code) fields.errorCode = s.error.code;
      if (s.error?.message_safe) fields.errorMessageSafe = s.error.message_safe;
      return fields;
    }
    case 'aborted':
      return { status: 'aborted' };
    default:
      return null;
  }
}

const DATE_PREFIX = /^\d{2}-\d{2}-/;

/** The name a saved artifact is offered under, and whether the program renders it to PDF first. */
export function artifactSaveName(artifact: Pick<Artifact, 'filename' | 'ext'>): { suggestedFilename: string; renderPdf: boolean } {
  const renderPdf = artifact.ext === 'html';
  // The name comes from the service: only its last part is offered, never a folder in it.
  let name = artifact.filename.split(/[\\/]/).pop()!.replace(DATE_PREFIX, '');
  if (renderPdf) name = `${name.replace(/\.html$/i, '')}.pdf`;
  return { suggestedFilename: name, renderPdf };
}

interface TaskInput {
  instruction: string;
  trace_id: string;
  intent?: string;
  context_blocks?: ContextBlock[];
  target_focus_app_name?: string;
}

function readInput(taskId: string, answer: unknown): TaskInput {
  const a = isRecord(answer) ? answer : {};
  const input: TaskInput = {
    instruction: typeof a.instruction === 'string' ? a.instruction : '',
    trace_id: nonEmpty(a.trace_id) ? a.trace_id : taskId,
  };
  if (typeof a.intent_hint === 'string' && SERVICE_INTENTS.has(a.intent_hint)) input.intent = a.intent_hint;
  if (Array.isArray(a.context_blocks) && a.context_blocks.length > 0) input.context_blocks = a.context_blocks.filter(isRecord) as ContextBlock[];
  if (typeof a.target_focus_app_name === 'string') input.target_focus_app_name = a.target_focus_app_name;
  return input;
}

// The run card with a hook on its clarification answers: the stream an answer opens is the one
// whose end finally decides the outcome of a task that waited for it.
class HostedCard extends AgentRunCard {
  onClarifySettled: () => void = () => {};

  override resolveClarify(answer: string): Promise<void> {
    const call = super.resolveClarify(answer);
    call.then(
      () => this.onClarifySettled(),
      () => this.onClarifySettled(),
    );
    return call;
  }
}

interface Panel {
  el: HTMLElement;
  close: HTMLButtonElement;
  card: HostedCard;
  /** The task whose outcome is still to be reported, if any. */
  pending: string | null;
  /** A stream the host opened (the first one or a follow-up task's) has not ended yet. */
  streaming: boolean;
}

export class AgentCardHost {
  private readonly seen = new Set<string>();
  private panel: Panel | null = null;
  private hidden = false;
  private maximized = false;
  private notice: { el: HTMLElement; timer: ReturnType<typeof setTimeout> } | null = null;
  private readonly paths: readonly string[];

  constructor(private readonly options: AgentCardHostOptions) {
    this.paths = options.executionPaths ?? CARD_EXECUTION_PATHS;
  }

  /** The payload of one help_me_do_task_upsert. */
  async onTaskUpsert(payload: unknown): Promise<void> {
    const task = isRecord(payload) && isRecord(payload.task) ? payload.task : null;
    if (!task || typeof task.task_id !== 'string') return;
    const taskId = task.task_id;
    // Marked before anything is awaited: a task is looked at once, whatever its later upserts say.
    if (this.seen.has(taskId)) return;
    this.seen.add(taskId);
    if (typeof task.status !== 'string' || !TAKEN_STATUSES.has(task.status.toLowerCase())) return;
    const path = isRecord(task.diagnostics) ? task.diagnostics.execution_path : undefined;
    if (typeof path !== 'string' || !this.paths.includes(path)) return;

    let answer: unknown;
    try {
      answer = await invoke('get_help_me_do_agent_input', { taskId });
    } catch (e) {
      // Not acknowledged: the program's watchdog fails the task.
      console.error(`[agent-card-host] get_help_me_do_agent_input failed for ${taskId}:`, e);
      return;
    }
    this.take(taskId, readInput(taskId, answer));
  }

  /** The window switched size; the card lays itself out for it. */
  setMaximized(on: boolean): void {
    this.maximized = on;
    this.panel?.card.setMaximized(on);
  }

  /** Re-labels what the host drew itself (the run card redraws on its own). */
  relabel(): void {
    if (this.panel) this.panel.close.title = t('agent.host.closeTitle');
  }

  private take(taskId: string, input: TaskInput): void {
    const panel = this.panel;
    if (panel && !this.hidden) {
      const s = panel.card.getState();
      if (panel.streaming || panel.pending !== null || isLive(s)) {
        void this.options.window.show();
        this.showNotice(t('agent.host.busyPrevTask'));
        this.report(taskId, { status: 'aborted' });
        return;
      }
      if (s.status === 'succeeded') {
        void this.options.window.show();
        this.followUp(panel, taskId, input.instruction);
        return;
      }
    }
    this.startFresh(taskId, input);
  }

  // The new task continues the run on screen and is reported with that turn's own outcome.
  private followUp(panel: Panel, taskId: string, instruction: string): void {
    if (instruction.trim() === '') {
      this.report(taskId, { status: 'aborted' });
      return;
    }
    const before = panel.card.getState();
    panel.pending = taskId;
    panel.streaming = true;
    const done = () => {
      panel.streaming = false;
      // Refused before it began (the turn on screen is unchanged): nothing ran for this task.
      if (panel.card.getState() === before && panel.pending === taskId) {
        panel.pending = null;
        this.report(taskId, { status: 'aborted' });
        return;
      }
      this.settle(panel);
    };
    panel.card.continueRun(instruction).then(done, (e: unknown) => {
      console.warn(`[agent-card-host] follow-up of ${taskId} failed:`, e);
      done();
    });
  }

  private startFresh(taskId: string, input: TaskInput): void {
    if (this.panel) this.removePanel(this.panel);
    const panel = this.makePanel();
    this.panel = panel;
    this.options.root.append(panel.el);
    void this.options.window.show();

    const options: StartOptions = { instruction: input.instruction, trace_id: input.trace_id, parent_task_id: taskId };
    if (input.intent !== undefined) options.intent = input.intent;
    if (input.context_blocks !== undefined) options.context_blocks = input.context_blocks;
    if (input.target_focus_app_name !== undefined) options.target_focus_app_name = input.target_focus_app_name;
    panel.pending = taskId;
    panel.streaming = true;
    void panel.card.start(options).then(() => {
      panel.streaming = false;
      this.settle(panel);
    });
  }

  // Reports the pending task when the run has an outcome; a run waiting for a clarification is
  // reported when the answer's stream ends.
  private settle(panel: Panel): void {
    if (panel.pending === null || panel.streaming) return;
    const fields = reportFor(panel.card.getState());
    if (!fields) return;
    const taskId = panel.pending;
    panel.pending = null;
    this.report(taskId, fields);
  }

  // The card was stopped by the user: a task without an outcome of its own counts as aborted.
  private settleStopped(panel: Panel): void {
    if (panel.pending === null) return;
    const s = panel.card.getState();
    if (s.status === 'succeeded' || s.status === 'failed') {
      if (!panel.streaming) this.settle(panel);
      return;
    }
    const taskId = panel.pending;
    panel.pending = null;
    this.report(taskId, { status: 'aborted' });
  }

  private report(taskId: string, fields: ReportFields): void {
    invoke('report_help_me_do_agent_result', { taskId, ...fields }).catch((e: unknown) =>
      console.error(`[agent-card-host] report_help_me_do_agent_result failed for ${taskId}:`, e),
    );
  }

  private removePanel(panel: Panel): void {
    panel.card.abort();
    this.settleStopped(panel);
    panel.el.remove();
    if (this.panel === panel) this.panel = null;
    this.hidden = false;
  }

  private makePanel(): Panel {
    const doc = this.options.root.ownerDocument;
    const el = doc.createElement('section');
    el.className = 'agent-panel';
    const close = doc.createElement('button');
    close.type = 'button';
    close.className = 'agent-panel-close';
    close.textContent = '×';
    close.title = t('agent.host.closeTitle');
    const card = new HostedCard(doc, this.cardHost());
    const panel: Panel = { el, close, card, pending: null, streaming: false };
    card.onClarifySettled = () => this.settle(panel);
    if (this.maximized) card.setMaximized(true);
    close.addEventListener('click', () => {
      this.removePanel(panel);
      void this.options.window.hide();
    });
    el.append(close, card.root);
    return panel;
  }

  private cardHost(): AgentRunCardHost {
    const o = this.options;
    return {
      access: o.access,
      client: o.client,
      onError: (code, e) => console.warn(`[agent-card-host] ${code}:`, e.message),
      copy: (text) => this.copy(text),
      openArtifact: (a) => this.saveArtifact(a, 'open'),
      revealArtifact: (a) => this.saveArtifact(a, 'reveal'),
      pickFiles: () => pickFiles(),
      readAttachments: (paths) => invoke<ContextUpload[]>('read_context_files', { paths }),
      minimize: () => void o.window.minimize(),
      toggleMaximize: () => void o.window.toggleMaximize(),
      // The chrome's close: the card has already stopped its run.
      hide: () => {
        this.hidden = true;
        if (this.panel) this.settleStopped(this.panel);
        void o.window.hide();
      },
      frame: o.frame,
      later: o.later,
    };
  }

  private async copy(text: string): Promise<void> {
    try {
      await invoke('copy_text_to_clipboard', { text });
      this.showNotice(t('agent.action.copied'));
    } catch (e) {
      console.warn('[agent-card-host] copy_text_to_clipboard failed:', e);
      this.showNotice(t('agent.action.copyFailed'));
    }
  }

  private async saveArtifact(artifact: Artifact, afterSave: 'open' | 'reveal'): Promise<void> {
    const { suggestedFilename, renderPdf } = artifactSaveName(artifact);
    try {
      await invoke('save_agent_artifact', { artifactId: artifact.artifact_id, suggestedFilename, renderPdf, afterSave });
    } catch (e) {
      console.warn(`[agent-card-host] save_agent_artifact (${afterSave}) failed:`, e);
    }
  }

  private showNotice(text: string): void {
    const root = this.options.root;
    if (this.notice) {
      clearTimeout(this.notice.timer);
      this.notice.el.remove();
    }
    const el = root.ownerDocument.createElement('div');
    el.className = 'agent-notice';
    el.setAttribute('role', 'status');
    el.textContent = text;
    root.append(el);
    const timer = setTimeout(() => {
      el.remove();
      this.notice = null;
    }, NOTICE_MS);
    this.notice = { el, timer };
  }
}

async function pickFiles(): Promise<string[]> {
  try {
    const paths = await invoke<unknown>('pick_files');
    return Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string') : [];
  } catch (e) {
    console.warn('[agent-card-host] pick_files failed:', e);
    return [];
  }
}
