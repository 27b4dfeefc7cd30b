// What the agent card shows of a run, worked out without the page: labels, argument summaries,
// the answer's parts, sources by host, files, sizes and the context meter's texts.

import { t } from '../i18n';
import type { AgentRunState, Artifact, Citation, ContextChip, RunStatus, Step, ToolCall } from './state';

const TOOL_KEYS: Readonly<Record<string, string>> = {
  web_search: 'agent.tool.webSearch',
  web_fetch: 'agent.tool.webFetch',
  web_fetch_browser: 'agent.tool.webFetchBrowser',
  clarify_question: 'agent.tool.clarifyQuestion',
  stage_text_file: 'agent.tool.stageTextFile',
  generate_document: 'agent.tool.generateDocument',
  current_status: 'agent.tool.currentStatus',
  finalize: 'agent.tool.finalize',
  read_file: 'agent.tool.readFile',
  read_pdf: 'agent.tool.readPdf',
  read_xlsx: 'agent.tool.readXlsx',
  read_docx: 'agent.tool.readDocx',
  read_pptx: 'agent.tool.readPptx',
  clipboard_read: 'agent.tool.clipboardRead',
  clipboard_write: 'agent.tool.clipboardWrite',
  record_experience: 'agent.tool.recordExperience',
  recall_experience: 'agent.tool.recallExperience',
};

export function toolLabel(name: string): string {
  const key = Object.hasOwn(TOOL_KEYS, name) ? TOOL_KEYS[name] : undefined;
  return key ? t(key) : name;
}

const STATUS_KEYS: Readonly<Record<RunStatus, string>> = {
  idle: 'agent.status.idle',
  running: 'agent.status.running',
  awaiting_clarification: 'agent.status.awaitingClarification',
  succeeded: 'agent.status.succeeded',
  failed: 'agent.status.failed',
  aborted: 'agent.status.aborted',
};

export function statusName(status: RunStatus): string {
  const key = Object.hasOwn(STATUS_KEYS, status) ? STATUS_KEYS[status] : undefined;
  return key ? t(key) : status;
}

export function timelineLabel(s: Pick<AgentRunState, 'status' | 'error'>): string {
  switch (s.status) {
    case 'running':
    case 'idle':
      return t('agent.timeline.thinking');
    case 'awaiting_clarification':
      return t('agent.timeline.awaitingReply');
    case 'succeeded':
      return t('agent.timeline.thinkingDoneOk');
    case 'aborted':
      return t('agent.timeline.aborted');
    case 'failed':
      return s.error?.code === 'max_steps_exceeded' ? t('agent.timeline.tooLong') : t('agent.timeline.errored');
    default:
      return t('agent.timeline.thinkingDone');
  }
}

/** The fold label of a step with two or more calls, else null. */
export function foldLabel(step: Step): string | null {
  if (step.tool_calls.length < 2) return null;
  return step.status === 'running' ? t('agent.timeline.busyRunning') : t('agent.timeline.busyDone', { count: step.tool_calls.length });
}

export function clip(text: string, max: number): string {
  const chars = Array.from(text);
  return chars.length > max ? `${chars.slice(0, max).join('')}…` : text;
}

function hostOf(url: string): string {
  try {
    return new URL(url).hostname;
  } catch {
    return '';
  }
}

const asText = (v: unknown) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));

function pairValue(v: unknown): string {
  if (Array.isArray(v)) return `[${v.length}]`;
  if (typeof v === 'object' && v !== null) return JSON.stringify(v);
  return asText(v);
}

export function argSummary(call: Pick<ToolCall, 'tool_name' | 'args_safe'>): string {
  const a = call.args_safe ?? {};
  switch (call.tool_name) {
    case 'current_status':
      return clip(asText(a.key), 30);
    case 'web_search':
      return clip(asText(a.query), 60);
    case 'web_fetch':
    case 'web_fetch_browser': {
      const url = asText(a.url);
      return clip(hostOf(url) || url, 60);
    }
    case 'stage_text_file':
      return clip(asText(a.filename), 60);
    case 'generate_document':
      return clip(asText(a.format), 16);
    case 'clarify_question':
      return clip(asText(a.question), 60);
    default:
      return clip(
        Object.entries(a)
          .map(([k, v]) => `${k}=${pairValue(v)}`)
          .join(', '),
        60,
      );
  }
}

/** The call's state mark: "…" (with the bytes so far) while running, then ✓ or ✗. */
export function callMark(call: Pick<ToolCall, 'ok' | 'args_progress_bytes'>): string {
  if (call.ok === true) return '✓';
  if (call.ok === false) return '✗';
  return call.args_progress_bytes !== null ? `… ${call.args_progress_bytes} B` : '…';
}

export function chipSource(chip: Pick<ContextChip, 'source' | 'role'>): string {
  const s = chip.source || chip.role;
  if (s === 'selected_text' || s === 'selected_context' || chip.role === 'selected_text' || chip.role === 'selected_context')
    return t('source.selectedText');
  if (s === 'clipboard_text' || s === 'clipboard_context' || chip.role === 'clipboard_text' || chip.role === 'clipboard_context')
    return t('agent.context.clipboard');
  return s || t('agent.context.fallback');
}

export function chipHead(chip: ContextChip, open: boolean): string {
  return t('agent.context.chipHead', {
    source: chipSource(chip),
    chars: chip.chars,
    truncated: chip.truncated ? t('agent.context.truncatedMark') : '',
    toggle: open ? t('history.card.collapse') : t('history.card.expand'),
  });
}

const STARS = '★☆✦✧✩✪✫✬✭✮✯✰❖❉✱✲✳✴✵✶✷✸✹✺✨';
const MOOD_HEADING = new RegExp(`^\\s{0,3}(?:#{1,6}|\\*{1,2})\\s*[${STARS}]\\uFE0F?\\s*mood\\b`, 'i');
const HEADING = /^\s{0,3}(?:#{1,6}\s|\*{1,2}[^*\s])/;
const RULE = /^\s{0,3}(?:(?:-\s*){3,}|(?:\*\s*){3,}|(?:_\s*){3,})$/;

export interface AnswerParts {
  body: string;
  offer: string;
}

function tidyBody(text: string): string {
  let body = text.replace(/\n{3,}/g, '\n\n');
  const lines = body.replace(/\s+$/, '').split('\n');
  if (lines.length > 0 && RULE.test(lines[lines.length - 1])) lines.pop();
  body = lines.join('\n').replace(/\s+$/, '');
  return body;
}

function lastRule(lines: string[], from: number, to: number): number {
  for (let i = to - 1; i >= from; i--) if (RULE.test(lines[i])) return i;
  return -1;
}

/** The answer without its mood section: the body, and the offer the service appended. */
export function splitAnswer(markdown: string): AnswerParts {
  const lines = markdown.replace(/\r\n?/g, '\n').split('\n');
  const start = lines.findIndex((l) => MOOD_HEADING.test(l));
  if (start < 0) return { body: tidyBody(markdown.replace(/\r\n?/g, '\n')), offer: '' };
  let end = lines.length;
  for (let i = start + 1; i < lines.length; i++) {
    if (HEADING.test(lines[i])) {
      end = i;
      break;
    }
  }
  const after = lines.slice(end);
  const before = lastRule(lines, 0, start);
  if (before >= 0) {
    return {
      body: tidyBody([...lines.slice(0, before), ...after].join('\n')),
      offer: lines.slice(before + 1, start).join('\n').trim(),
    };
  }
  const inside = lastRule(lines, start + 1, end);
  return {
    body: tidyBody([...lines.slice(0, start), ...after].join('\n')),
    offer: inside >= 0 ? lines.slice(inside + 1, end).join('\n').trim() : '',
  };
}

/** What copy puts on the clipboard: the body, and the offer after a blank line. */
export function copyText(parts: AnswerParts): string {
  return parts.offer ? `${parts.body}\n\n${parts.offer}` : parts.body;
}

export const HOST_CHIP_MIN = 5;

export type SourceRow = { kind: 'citation'; citation: Citation } | { kind: 'host'; host: string; count: number };

export function citationHost(c: Citation): string {
  return c.source ? c.source.toLowerCase() : hostOf(c.url);
}

/** Sources in arrival order, a host with five or more citations folded into one chip. */
export function sourceRows(citations: readonly Citation[]): SourceRow[] {
  const byHost = new Map<string, Citation[]>();
  for (const c of citations) {
    const h = citationHost(c);
    byHost.set(h, [...(byHost.get(h) ?? []), c]);
  }
  const rows: SourceRow[] = [];
  const folded = new Set<string>();
  for (const c of citations) {
    const h = citationHost(c);
    const group = byHost.get(h)!;
    if (group.length >= HOST_CHIP_MIN) {
      if (folded.has(h)) continue;
      folded.add(h);
      rows.push({ kind: 'host', host: h || t('agent.citations.otherHost'), count: group.length });
    } else {
      rows.push({ kind: 'citation', citation: c });
    }
  }
  return rows;
}

export const FILES_SHOWN = 3;

const STEM_PREFIX = /^\d{2}-\d{2}-/;

function extOf(a: Artifact): string {
  if (a.ext) return a.ext.replace(/^\./, '').toLowerCase();
  const dot = a.filename.lastIndexOf('.');
  return dot > 0 ? a.filename.slice(dot + 1).toLowerCase() : '';
}

function stemOf(a: Artifact): string {
  const name = a.filename.replace(STEM_PREFIX, '');
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

export interface FileRow {
  artifact: Artifact;
  name: string;
  ext: string;
  size: string;
  state: string;
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(2)} MB`;
}

export function fileRows(artifacts: readonly Artifact[]): { heading: string; rows: FileRow[] } {
  const shown = artifacts.filter((a) => {
    if (extOf(a) !== 'md') return true;
    const stem = stemOf(a);
    return !artifacts.some((o) => extOf(o) !== 'md' && stemOf(o) === stem);
  });
  const rows = shown.slice(0, FILES_SHOWN).map((a) => {
    const ext = extOf(a);
    const html = ext === 'html';
    const name = html ? a.filename.replace(/\.html?$/i, '') + '.pdf' : a.filename;
    return {
      artifact: a,
      name,
      ext: html ? 'PDF' : ext.toUpperCase(),
      size: formatSize(a.size_bytes),
      state: a.status === 'staged' ? t('agent.artifact.staged') : t('agent.artifact.expired'),
    };
  });
  const heading =
    shown.length > FILES_SHOWN
      ? t('agent.artifact.headingTruncated', { visible: rows.length, total: shown.length })
      : t('agent.artifact.heading', { count: shown.length });
  return { heading, rows };
}

export const kTokens = (n: number) => `${(n / 1000).toFixed(1)}k`;

export function meterTooltip(m: { used: number; budget: number; pct: number }): string {
  return t('agent.contextMeter.tooltip', { used: kTokens(m.used), budget: kTokens(m.budget), pct: Math.round(m.pct * 100) });
}

export function clockTime(d: Date): string {
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

export const MAX_ATTACHMENTS = 5;

/** The attachment list after adding paths: no duplicates, at most five. */
export function addAttachments(current: readonly string[], paths: readonly string[]): string[] {
  const out = [...current];
  for (const p of paths) {
    if (out.length >= MAX_ATTACHMENTS) break;
    if (p && !out.includes(p)) out.push(p);
  }
  return out;
}

export function attachmentName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}
