// The agent card's run view: rebuilt from the run state and a few view flags after every event
// and every user action, at most once per animation frame. Everything the service sends is put
// in as text; only the rendered, sanitized Markdown of an answer goes in as markup, at most
// MAX_RENDERED_ANSWER_CHARS of it, its finished blocks kept from frame to frame.

import { t } from '../i18n';
import { AgentRunClient, type AgentRunAccess, type ContextUpload } from './client';
import { BlockRenderer, capText, keepChildren, MAX_RENDERED_ANSWER_CHARS } from './answer-render';
import { usableCitationUrl } from './markdown';
import { AgentRunSession, type StartOptions } from './session';
import type { AgentRunState, Artifact, Citation, Step } from './state';
import {
  addAttachments,
  argSummary,
  attachmentName,
  callMark,
  chipHead,
  clockTime,
  copyText,
  fileRows,
  foldLabel,
  meterTooltip,
  sourceRows,
  splitAnswer,
  statusName,
  timelineLabel,
  toolLabel,
} from './view-model';

export interface AgentRunCardHost {
  /** Base URL and token source: the program's commands. */
  access: AgentRunAccess;
  /** The run transport; one over `access` when left out. */
  client?: AgentRunClient;
  onError: (code: string, error: Error) => void;
  copy: (text: string) => Promise<void> | void;
  openArtifact: (artifact: Artifact) => Promise<void> | void;
  revealArtifact: (artifact: Artifact) => Promise<void> | void;
  pickFiles: () => Promise<string[]>;
  readAttachments: (paths: string[]) => Promise<ContextUpload[]>;
  minimize: () => void;
  toggleMaximize: () => void;
  hide: () => void;
  /** requestAnimationFrame unless a test drives the frames. */
  frame?: (cb: () => void) => void;
  later?: (cb: () => void, ms: number) => void;
  now?: () => Date;
}

export const STICK_PX = 32;
const MAXIMIZE_SCROLL_AGAIN_MS = [50, 150];

interface Draft {
  text: string;
  start: number | null;
  end: number | null;
  focused: boolean;
}

const emptyDraft = (): Draft => ({ text: '', start: null, end: null, focused: false });
const isLive = (s: AgentRunState) => s.status === 'running' || s.status === 'awaiting_clarification';

export class AgentRunCard {
  readonly root: HTMLElement;
  private readonly session: AgentRunSession;
  private readonly scroller: HTMLElement;
  private readonly doc: Document;
  private pending = false;
  private followUpOpen = false;
  private maximized = false;
  private stick = true;
  private completedAt: Date | null = null;
  private lastStatus: AgentRunState['status'] = 'idle';
  private attachments: string[] = [];
  private followDraft = emptyDraft();
  private clarifyDraft = emptyDraft();
  private readonly openChips = new Set<string>();
  private readonly timelineOpen = new Map<number, boolean>();
  // One per place an answer is drawn ("current:answer-body", "0:answer-offer", ...).
  // Per place an answer is drawn: its renderer and the elements it stays in between frames.
  private readonly renderers = new Map<string, { renderer: BlockRenderer; into: HTMLElement }>();
  private readonly answerBoxes = new Map<string, HTMLElement>();

  constructor(
    doc: Document,
    private readonly host: AgentRunCardHost,
  ) {
    this.doc = doc;
    const client = host.client ?? new AgentRunClient(host.access);
    this.session = new AgentRunSession(client, {
      readContextFiles: (paths) => host.readAttachments(paths),
      abortedErrorText: () => t('agent.run.abortedError'),
      onError: (code, e) => host.onError(code, e),
      onChange: () => this.schedule(),
    });
    this.root = doc.createElement('div');
    this.root.className = 'agent-run-card';
    this.scroller = doc.createElement('div');
    this.scroller.className = 'agent-scroll';
    this.scroller.addEventListener('scroll', () => {
      const el = this.scroller;
      this.stick = el.scrollHeight - el.scrollTop - el.clientHeight <= STICK_PX;
    });
    this.render();
  }

  start(options: StartOptions): Promise<void> {
    return this.session.start(options);
  }
  continueRun(text: string, attachmentPaths: readonly string[] = []): Promise<void> {
    return this.session.continueRun(text, attachmentPaths);
  }
  resolveClarify(answer: string): Promise<void> {
    return this.session.resolveClarify(answer);
  }
  retryRun(): Promise<void> {
    return this.session.retryRun();
  }
  abortRun(): Promise<void> {
    return this.session.abortRun();
  }
  abort(): void {
    this.session.abort();
  }
  getState(): AgentRunState {
    return this.session.getState();
  }

  setMaximized(on: boolean): void {
    this.maximized = on;
    if (on) {
      this.followUpOpen = true;
      this.stick = false;
      const top = () => (this.scroller.scrollTop = 0);
      this.render();
      top();
      const later = this.host.later ?? ((cb, ms) => void setTimeout(cb, ms));
      for (const ms of MAXIMIZE_SCROLL_AGAIN_MS) later(top, ms);
      return;
    }
    this.schedule();
  }

  /** Coalesces redraws to one per frame, so a streamed answer is not re-rendered per delta. */
  private schedule(): void {
    if (this.pending) return;
    this.pending = true;
    const frame = this.host.frame ?? ((cb) => void requestAnimationFrame(cb));
    frame(() => {
      this.pending = false;
      this.render();
    });
  }

  private el<K extends keyof HTMLElementTagNameMap>(tag: K, cls?: string, text?: string): HTMLElementTagNameMap[K] {
    const e = this.doc.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  private button(cls: string, text: string, title: string | null, onClick: () => void): HTMLButtonElement {
    const b = this.el('button', cls, text);
    b.type = 'button';
    if (title !== null) b.title = title;
    b.addEventListener('click', onClick);
    return b;
  }

  private keepDraft(input: HTMLInputElement | HTMLTextAreaElement | null, draft: Draft): void {
    if (!input) return;
    draft.text = input.value;
    draft.start = input.selectionStart;
    draft.end = input.selectionEnd;
    draft.focused = this.doc.activeElement === input;
  }

  private restoreDraft(input: HTMLInputElement | HTMLTextAreaElement, draft: Draft): void {
    input.value = draft.text;
    input.addEventListener('input', () => (draft.text = input.value));
    if (draft.focused) input.focus();
    if (draft.start !== null && draft.end !== null) {
      try {
        input.setSelectionRange(draft.start, draft.end);
      } catch {
        // Not every field type takes a selection.
      }
    }
  }

  private render(): void {
    this.keepDraft(this.root.querySelector<HTMLTextAreaElement>('.followup-input'), this.followDraft);
    this.keepDraft(this.root.querySelector<HTMLInputElement>('.clarify-input'), this.clarifyDraft);
    const s = this.session.getState();
    const turns = this.session.turns;
    const wasLive = this.lastStatus === 'running' || this.lastStatus === 'awaiting_clarification';
    const finishedNow = wasLive && !isLive(s);
    if (finishedNow) this.completedAt = (this.host.now ?? (() => new Date()))();
    if (isLive(s)) this.completedAt = null;
    this.lastStatus = s.status;

    this.root.dataset.status = s.status;
    // The scroller and the answers in it stay in place: moved out and back, a long answer would
    // be laid out again whole each frame.
    keepChildren(this.root, [this.chrome(), this.scroller]);
    const parts: Node[] = [];
    if (s.status !== 'idle' || turns.length > 0) parts.push(this.identity());
    parts.push(this.header(turns.length > 0 ? turns[0] : s));
    const chips = this.contextChips(s);
    if (chips) parts.push(chips);
    turns.forEach((turn, i) => parts.push(this.finishedTurn(turn, i)));
    if (turns.length > 0) parts.push(this.divider(s, isLive(s) ? t('agent.status.running') : statusName(s.status)));
    parts.push(this.timeline(s, turns.length));
    if (s.narration) parts.push(this.el('div', 'run-narration', s.narration));
    const answer = this.answer(s, 'current');
    if (answer) parts.push(answer);
    parts.push(this.actions(s));
    const sources = this.sources(s.citations);
    if (sources) parts.push(sources);
    const files = this.files(s.artifacts);
    if (files) parts.push(files);
    if (s.status === 'succeeded') {
      const bar = this.el('div', 'action-bar');
      bar.append(this.continueButton());
      parts.push(bar);
    }
    const clarify = this.clarify(s);
    if (clarify) parts.push(clarify);
    if (this.followUpOpen && s.status !== 'aborted') parts.push(this.followUpBar(s));
    keepChildren(this.scroller, parts);

    const input = this.root.querySelector<HTMLTextAreaElement>('.followup-input');
    if (input) this.restoreDraft(input, this.followDraft);
    const cInput = this.root.querySelector<HTMLInputElement>('.clarify-input');
    if (cInput) this.restoreDraft(cInput, this.clarifyDraft);

    if (this.stick && (isLive(s) || finishedNow)) this.scroller.scrollTop = this.scroller.scrollHeight;
  }

  // 1. Window chrome.
  private chrome(): HTMLElement {
    const bar = this.el('div', 'card-chrome');
    bar.append(this.el('div', 'drag-area'));
    bar.append(this.button('win-min', '–', t('agent.win.minimize'), () => this.host.minimize()));
    bar.append(
      this.button('win-max', this.maximized ? '❐' : '□', this.maximized ? t('agent.win.restore') : t('agent.win.maximize'), () =>
        this.host.toggleMaximize(),
      ),
    );
    bar.append(
      this.button('win-close', '×', t('common.close'), () => {
        void this.abortRun().finally(() => this.host.hide());
      }),
    );
    return bar;
  }

  // 2. Who answers.
  private identity(): HTMLElement {
    const id = this.el('div', 'identity');
    id.append(this.el('span', 'avatar'), this.el('span', 'name', 'VOXELLA'));
    return id;
  }

  // 3. Header.
  private header(s: AgentRunState): HTMLElement {
    const head = this.el('div', 'run-header');
    head.append(this.el('h1', 'run-title', isLive(s) ? t('agent.status.running') : t('agent.header.resultTitle')));
    if (s.status !== 'running') head.append(this.el('span', 'status-chip', statusName(s.status)));
    if (s.instruction_redacted) head.append(this.el('div', 'task-line', t('agent.header.task', { instruction: s.instruction_redacted })));
    return head;
  }

  // 4. Context chips.
  private contextChips(s: AgentRunState): HTMLElement | null {
    if (s.context_blocks.length === 0) return null;
    const box = this.el('div', 'context-chips');
    for (const chip of s.context_blocks) {
      const open = this.openChips.has(chip.id);
      const row = this.el('div', 'context-chip');
      row.append(
        this.button('chip-head', chipHead(chip, open), null, () => {
          if (open) this.openChips.delete(chip.id);
          else this.openChips.add(chip.id);
          this.schedule();
        }),
      );
      if (open) row.append(this.el('div', 'chip-preview', chip.preview));
      box.append(row);
    }
    return box;
  }

  private divider(s: AgentRunState, status: string): HTMLElement {
    const d = this.el('div', 'round-divider');
    d.append(this.el('span', 'divider-label', t('agent.round.divider')), this.el('span', 'divider-status', status));
    if (s.instruction_redacted) d.append(this.el('div', 'task-line', t('agent.header.task', { instruction: s.instruction_redacted })));
    return d;
  }

  // 5. A finished turn.
  private finishedTurn(turn: AgentRunState, index: number): HTMLElement {
    const box = this.el('section', 'finished-turn');
    if (index > 0) box.append(this.divider(turn, statusName(turn.status)));
    box.append(this.timeline(turn, index));
    const answer = this.answer(turn, String(index));
    if (answer) box.append(answer);
    const files = this.files(turn.artifacts);
    if (files) box.append(files);
    return box;
  }

  // 7. Timeline.
  private timeline(s: AgentRunState, key: number): HTMLElement {
    const box = this.el('details', 'timeline');
    box.open = this.timelineOpen.get(key) ?? isLive(s);
    box.addEventListener('toggle', () => this.timelineOpen.set(key, box.open));
    box.append(this.el('summary', 'timeline-label', timelineLabel(s)));
    for (const step of s.steps) {
      if (step.kind === 'thought') continue;
      const row = this.step(step);
      if (row) box.append(row);
    }
    if (s.status === 'running') box.append(this.el('div', 'live-marker', t('agent.timeline.processing')));
    return box;
  }

  private step(step: Step): HTMLElement | null {
    const box = this.el('div', `step step-${step.status}`);
    if (step.narration) box.append(this.el('div', 'step-narration', step.narration));
    if (step.clarify) {
      box.append(this.el('div', 'step-question', step.clarify.question));
      const list = this.el('ul', 'step-suggested');
      for (const a of step.clarify.suggested_answers) list.append(this.el('li', '', a));
      box.append(list);
    }
    if (step.tool_calls.length > 0) {
      const calls = this.el('div', 'tool-calls');
      for (const c of step.tool_calls) {
        const row = this.el('div', 'tool-call');
        row.append(this.el('span', 'tool-label', toolLabel(c.tool_name)));
        const summary = argSummary(c);
        if (summary) row.append(this.el('span', 'tool-args', summary));
        row.append(this.el('span', 'tool-state', callMark(c)));
        calls.append(row);
      }
      const fold = foldLabel(step);
      if (fold) {
        const d = this.el('details', 'tool-fold');
        d.append(this.el('summary', '', fold), calls);
        box.append(d);
      } else {
        box.append(calls);
      }
    }
    return box.childNodes.length > 0 ? box : null;
  }

  // 9. Answer.
  private answer(s: AgentRunState, slot: string): HTMLElement | null {
    const md = s.final_answer_markdown;
    if (!md && !s.error) {
      if (s.status !== 'succeeded') return null;
      const box = this.el('section', 'answer');
      box.append(this.el('h2', 'answer-heading', t('agent.answer.heading')), this.el('p', 'answer-empty', t('agent.answer.emptyFallback')));
      return box;
    }
    let box = this.answerBoxes.get(slot);
    if (!box) {
      box = this.el('section', 'answer');
      this.answerBoxes.set(slot, box);
    }
    const children: Node[] = [];
    if (s.error) {
      const err = this.el('div', 'answer-error');
      err.append(this.el('div', 'error-code', t('agent.answer.errorCode', { code: s.error.code })), this.el('div', 'error-message', s.error.message_safe));
      children.push(err);
    }
    if (md) {
      const parts = splitAnswer(md);
      children.push(this.el('h2', 'answer-heading', t('agent.answer.heading')));
      // A very long answer is drawn only in part (Copy still gives all of it): past the cap a
      // frame would take longer than a frame.
      const body = capText(parts.body, MAX_RENDERED_ANSWER_CHARS);
      const offer = parts.offer ? capText(parts.offer, MAX_RENDERED_ANSWER_CHARS - body.length) : '';
      children.push(this.markdown(`${slot}:answer-body`, 'answer-body', body, s.citations));
      if (offer) children.push(this.markdown(`${slot}:answer-offer`, 'answer-offer', offer, s.citations));
      if (body.length < parts.body.length || offer.length < (parts.offer ?? '').length) {
        children.push(this.el('p', 'answer-capped', t('agent.answer.cappedNote')));
      }
    }
    keepChildren(box, children);
    return box;
  }

  private markdown(slot: string, cls: string, source: string, citations: readonly Citation[]): HTMLElement {
    let kept = this.renderers.get(slot);
    if (!kept) {
      kept = { renderer: new BlockRenderer(), into: this.el('div', `markdown ${cls}`) };
      this.renderers.set(slot, kept);
    }
    kept.renderer.render(source, citations, kept.into);
    return kept.into;
  }

  private continueButton(): HTMLButtonElement {
    const b = this.button('continue-btn', '↩', t('agent.action.continueTitle'), () => {
      this.followUpOpen = true;
      this.followDraft.focused = true;
      this.schedule();
    });
    b.setAttribute('aria-label', t('agent.action.continueAria'));
    return b;
  }

  // 10. Answer actions.
  private actions(s: AgentRunState): HTMLElement {
    const bar = this.el('div', 'answer-actions');
    if (s.status === 'succeeded') bar.append(this.continueButton());
    if (s.final_answer_markdown && s.status !== 'running') {
      const text = copyText(splitAnswer(s.final_answer_markdown));
      bar.append(this.button('copy-btn', t('agent.action.copy'), t('agent.action.copy'), () => void this.host.copy(text)));
    }
    if (s.run_id && (s.status === 'succeeded' || s.status === 'failed' || s.status === 'aborted')) {
      bar.append(
        this.button('retry-btn', t('agent.action.retry'), t('agent.action.retry'), () => {
          this.retryRun().catch(() => {});
        }),
      );
    }
    if (this.completedAt && !isLive(s)) {
      const time = this.el('span', 'done-time', clockTime(this.completedAt));
      time.title = t('agent.action.timeTitle');
      bar.append(time);
    }
    return bar;
  }

  // 11. Sources.
  private sources(citations: readonly Citation[]): HTMLElement | null {
    if (citations.length === 0) return null;
    const box = this.el('details', 'sources');
    box.append(this.el('summary', '', t('agent.citations.summary', { count: citations.length })));
    for (const row of sourceRows(citations)) {
      if (row.kind === 'host') {
        const chip = this.el('div', 'host-chip');
        chip.append(this.el('span', 'host-name', row.host), this.el('span', 'host-count', String(row.count)));
        box.append(chip);
        continue;
      }
      const c = row.citation;
      const item = this.el('div', 'citation');
      const label = c.title || c.source || c.url;
      const url = usableCitationUrl(c);
      if (url) {
        const a = this.el('a', 'citation-link', label);
        a.href = url;
        a.target = '_blank';
        a.rel = 'noopener noreferrer';
        item.append(a);
      } else {
        item.append(this.el('span', 'citation-link', label));
      }
      const meta = [c.source, c.published_at].filter(Boolean).join(' ');
      if (meta) item.append(this.el('span', 'citation-meta', ` · ${meta}`));
      if (c.snippet) item.append(this.el('div', 'citation-snippet', c.snippet));
      box.append(item);
    }
    return box;
  }

  // 12. Files.
  private files(artifacts: readonly Artifact[]): HTMLElement | null {
    if (artifacts.length === 0) return null;
    const { heading, rows } = fileRows(artifacts);
    const box = this.el('section', 'files');
    box.append(this.el('h3', 'files-heading', heading));
    for (const r of rows) {
      const row = this.el('div', 'file-row');
      const open = this.button('file-open', '', t('agent.artifact.openTitle'), () => void this.host.openArtifact(r.artifact));
      open.setAttribute('aria-label', t('agent.artifact.openAria'));
      open.append(
        this.el('span', 'file-name', r.name),
        this.el('span', 'file-ext', r.ext),
        this.el('span', 'file-size', r.size),
        this.el('span', 'file-state', r.state),
      );
      const reveal = this.button('file-reveal', '⌕', t('agent.artifact.revealTitle'), () => void this.host.revealArtifact(r.artifact));
      reveal.setAttribute('aria-label', t('agent.artifact.revealAria'));
      row.append(open, reveal);
      box.append(row);
    }
    return box;
  }

  // 14. Clarification prompt.
  private clarify(s: AgentRunState): HTMLElement | null {
    if (s.status !== 'awaiting_clarification') return null;
    const step = [...s.steps].reverse().find((x) => x.clarify);
    if (!step?.clarify) return null;
    const pending = this.session.inFlight.resolving;
    const box = this.el('section', 'clarify');
    box.append(this.el('div', 'clarify-question', step.clarify.question));
    const answers = this.el('div', 'clarify-answers');
    for (const a of step.clarify.suggested_answers) {
      const b = this.button('clarify-candidate', a, null, () => this.sendClarify(a, null));
      b.disabled = pending;
      b.setAttribute('aria-label', t(pending ? 'agent.clarify.candidateAriaPending' : 'agent.clarify.candidateAria', { answer: a }));
      answers.append(b);
    }
    box.append(answers);
    const input = this.el('input', 'clarify-input');
    input.type = 'text';
    input.placeholder = t('agent.clarify.inputPlaceholder');
    input.setAttribute('aria-label', t('agent.clarify.inputAria'));
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        this.sendClarify(input.value, input);
      }
    });
    const send = this.button('clarify-send', '↑', t(pending ? 'agent.clarify.sendTitlePending' : 'agent.clarify.sendTitle'), () =>
      this.sendClarify(input.value, input),
    );
    send.setAttribute('aria-label', t(pending ? 'agent.clarify.sendAriaPending' : 'agent.clarify.sendAria'));
    send.disabled = pending;
    box.append(input, send);
    return box;
  }

  private sendClarify(answer: string, field: HTMLInputElement | null): void {
    if (answer.trim() === '') return;
    const call = this.resolveClarify(answer);
    // Accepted: the run moved on; the typed answer is spent.
    if (field && this.session.getState().status === 'running') {
      field.value = '';
      this.clarifyDraft = emptyDraft();
    }
    call.catch(() => {});
  }

  // 15. Follow-up bar, with 16, the context meter.
  private followUpBar(s: AgentRunState): HTMLElement {
    const bar = this.el('section', 'followup-bar');
    const input = this.el('textarea', 'followup-input');
    input.placeholder = t('agent.continue.placeholder');
    input.setAttribute('aria-label', t('agent.continue.inputAria'));
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        this.sendFollowUp(input);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        this.followUpOpen = false;
        this.schedule();
      }
    });
    bar.append(input);
    const meter = this.meter(s);
    if (meter) bar.append(meter);
    bar.append(
      this.button('attach-btn', '+', t('agent.continue.addFile'), () => {
        this.host
          .pickFiles()
          .then((paths) => this.addAttachments(paths))
          .catch((e) => this.host.onError('pick_files_failed', e instanceof Error ? e : new Error(String(e))));
      }),
    );
    bar.addEventListener('dragover', (e) => e.preventDefault());
    bar.addEventListener('drop', (e) => {
      e.preventDefault();
      const files = [...(e.dataTransfer?.files ?? [])];
      this.addAttachments(files.map((f) => (f as File & { path?: string }).path || f.name));
    });
    let send: HTMLButtonElement;
    if (isLive(s)) {
      send = this.button('followup-send stop', '■', t('agent.continue.stop'), () => void this.abortRun());
      send.setAttribute('aria-label', t('agent.continue.stop'));
    } else {
      const continuing = this.session.inFlight.continuing;
      send = this.button('followup-send', '↑', continuing ? t('agent.continue.inFlightTitle') : t('agent.continue.sendTitle'), () =>
        this.sendFollowUp(input),
      );
      send.disabled = continuing || !s.run_id;
      send.setAttribute('aria-label', t(continuing ? 'agent.continue.sendAriaPending' : 'agent.continue.sendAria'));
    }
    bar.append(send);
    const chips = this.el('div', 'attachments');
    for (const path of this.attachments) {
      const name = attachmentName(path);
      const chip = this.el('span', 'attachment', name);
      const remove = this.button('attachment-remove', '×', t('agent.continue.removeAttach', { name }), () => {
        this.attachments = this.attachments.filter((p) => p !== path);
        this.schedule();
      });
      chip.append(remove);
      chips.append(chip);
    }
    bar.append(chips);
    return bar;
  }

  private addAttachments(paths: readonly string[]): void {
    this.attachments = addAttachments(this.attachments, paths);
    this.schedule();
  }

  private sendFollowUp(input: HTMLTextAreaElement): void {
    const text = input.value.trim();
    if (text === '') return;
    input.value = '';
    this.followDraft = emptyDraft();
    this.followDraft.focused = true;
    this.continueRun(text, this.attachments).then(
      () => {
        this.attachments = [];
        this.schedule();
      },
      () => {
        // Give the words back unless something new was typed meanwhile.
        if (this.followDraft.text === '') this.followDraft.text = text;
        const field = this.root.querySelector<HTMLTextAreaElement>('.followup-input');
        if (field && field.value === '') field.value = text;
        this.schedule();
      },
    );
  }

  private meter(s: AgentRunState): HTMLElement | null {
    const m = s.contextMeter;
    if (!m) return null;
    const box = this.el('div', `context-meter level-${m.level}`);
    const pct = Math.round(m.pct * 100);
    box.title = meterTooltip(m);
    box.setAttribute('aria-label', t('agent.contextMeter.aria'));
    const ring = this.el('span', 'meter-ring');
    ring.style.setProperty('--pct', String(pct));
    box.append(ring, this.el('span', 'meter-pct', `${pct}%`));
    if (m.level === 'critical') {
      const chip = this.el('span', 'context-hint', t('agent.contextHint.chip'));
      chip.title = t('agent.contextHint.title');
      box.append(chip);
    }
    return box;
  }
}
