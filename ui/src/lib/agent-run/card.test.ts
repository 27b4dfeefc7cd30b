// @vitest-environment jsdom
// The run view driven by a scripted transport: events arrive when the test says, frames are
// drawn when the test flushes them.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { AgentRunCard, type AgentRunCardHost } from './card';
import type { AgentRunClient, StreamHandlers } from './client';

interface Stream {
  path: string;
  body: unknown;
  handlers: StreamHandlers;
  end: (error?: Error) => void;
}

let streams: Stream[];
let frames: Array<() => void>;
let host: AgentRunCardHost;
let card: AgentRunCard;
let aborts: unknown[];

function transport(): AgentRunClient {
  const open = (path: string) => (body: unknown, handlers: StreamHandlers) =>
    new Promise<void>((resolve, reject) => streams.push({ path, body, handlers, end: (e) => (e ? reject(e) : resolve()) }));
  return {
    run: open('/agent/run'),
    continue: open('/agent/continue'),
    clarifyResolve: open('/agent/clarify-resolve'),
    retry: open('/agent/retry'),
    abort: async (body: unknown) => void aborts.push(body),
  } as unknown as AgentRunClient;
}

const flush = () => {
  while (frames.length > 0) frames.shift()!();
};
const send = (...events: Array<Record<string, unknown>>) => {
  for (const e of events) streams.at(-1)!.handlers.onEvent(e);
  flush();
};
const q = (sel: string) => card.root.querySelector(sel);
const qa = (sel: string) => [...card.root.querySelectorAll(sel)];
const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
  flush();
};

beforeEach(() => {
  streams = [];
  frames = [];
  aborts = [];
  host = {
    access: { baseUrl: () => 'http://127.0.0.1:1', agentToken: () => null, userToken: () => null },
    client: transport(),
    onError: vi.fn(),
    copy: vi.fn(),
    openArtifact: vi.fn(),
    revealArtifact: vi.fn(),
    pickFiles: vi.fn(async () => ['/a/1.txt', '/a/2.txt', '/a/2.txt', '/a/3.txt', '/a/4.txt', '/a/5.txt', '/a/6.txt']),
    readAttachments: vi.fn(async (paths: string[]) => paths.map((p) => ({ filename: p, content_base64: '' }))),
    minimize: vi.fn(),
    toggleMaximize: vi.fn(),
    hide: vi.fn(),
    frame: (cb) => frames.push(cb),
    later: () => {},
    now: () => new Date(2026, 0, 2, 9, 5),
  };
  card = new AgentRunCard(document, host);
  document.body.replaceChildren(card.root);
});

function startRun(extra: Record<string, unknown> = {}) {
  const done = card.start({ instruction: 'go', trace_id: 't', parent_task_id: 'p', ...extra });
  send({ type: 'run_start', run_id: 'r1', instruction_redacted: 'go' });
  return done;
}

function finish(answer: string, more: Array<Record<string, unknown>> = []) {
  send(...more, { type: 'final_answer_end', answer: { answer_markdown: answer } }, { type: 'run_end', status: 'succeeded' });
  streams.at(-1)!.end();
}

function assertInert() {
  expect(card.root.querySelector('script, svg, iframe')).toBeNull();
  for (const el of card.root.querySelectorAll('*')) {
    for (const a of el.getAttributeNames()) expect(a.startsWith('on'), `${el.tagName} ${a}`).toBe(false);
  }
  for (const el of card.root.querySelectorAll('[href]')) expect(el.getAttribute('href')).toMatch(/^(https?:|mailto:)/);
}

describe('the run view', () => {
  it('redraws once per frame and carries the run status', async () => {
    const done = startRun();
    expect(card.root.dataset.status).toBe('running');
    for (let i = 0; i < 50; i++) streams[0].handlers.onEvent({ type: 'final_answer_delta', delta: 'x' });
    expect(frames.length).toBe(1);
    flush();
    expect(q('.answer-body')?.textContent?.trim()).toBe('x'.repeat(50));
    expect(q('.live-marker')?.textContent).toBe('正在处理');
    finish('Done');
    await done;
    await settle();
    expect(card.root.dataset.status).toBe('succeeded');
    expect(q('.run-title')?.textContent).toBe('处理结果');
    expect(q('.status-chip')?.textContent).toBe('已完成');
    expect(q('.task-line')?.textContent).toBe('任务: go');
    expect(q('.done-time')?.textContent).toBe('09:05');
    expect(q('.live-marker')).toBeNull();
  });

  it('shows hostile service texts literally and keeps the DOM inert', async () => {
    const done = startRun({ context_blocks: [{ source: '<img src=x onerror=alert(1)>', text: '<script>alert(2)</script>' }] });
    (q('.chip-head') as HTMLElement).click();
    flush();
    send(
      { type: 'step_start', step_id: 's1', kind: 'tool_call' },
      { type: 'text_delta', delta: '<b onmouseover=alert(3)>n</b>' },
      { type: 'tool_start', step_id: 's1', call_id: 'c1', tool_name: '<svg onload=alert(4)>', args_safe: { q: '<img src=x onerror=alert(5)>' } },
      { type: 'citation_added', citation: { citation_id: 'k1', url: 'javascript:alert(1)', title: 'say "hi" <i>', source: '' } },
      { type: 'citation_added', citation: { citation_id: 'k2', url: 'https://ok.test/a', title: 'Fine' } },
      { type: 'artifact_added', artifact: { artifact_id: 'a1', filename: '"><svg onload=alert(1)>.docx', ext: 'docx', size_bytes: 2048, status: 'staged' } },
    );
    finish('<script>alert(6)</script>\n\n<img src=x onerror=alert(7)>\n\n[x](javascript:alert(1)) [y](file:///etc/passwd) see [1] and [2] and [3]');
    await done;
    await settle();
    assertInert();
    const text = card.root.textContent ?? '';
    for (const literal of ['<script>alert(2)</script>', '<b onmouseover=alert(3)>n</b>', '<svg onload=alert(4)>', 'q=<img src=x onerror=alert(5)>', 'say "hi" <i>', '"><svg onload=alert(1)>.docx', '<script>alert(6)</script>']) {
      expect(text).toContain(literal);
    }
    expect(qa('.citation-link').map((a) => a.tagName)).toEqual(['SPAN', 'A']);
    const marks = qa('.answer-body .cite');
    expect(marks.map((m) => [m.tagName, m.getAttribute('href')])).toEqual([
      ['SPAN', null],
      ['A', 'https://ok.test/a'],
    ]);
    expect(marks[1].getAttribute('title')).toBe('Fine — https://ok.test/a');
    expect(q('.answer-body')?.textContent).toContain('[3]');
  });

  it('names max_steps_exceeded, leaves the mood out and shows its offer', async () => {
    const done = startRun();
    send({ type: 'run_error', code: 'max_steps_exceeded', message_safe: 'too many steps' }, { type: 'final_answer_delta', delta: 'Partial\n\n## ✨ MOOD\ncalm\n\n---\n\nTry again?' }, { type: 'run_end', status: 'failed' });
    streams[0].end();
    await done;
    await settle();
    expect(q('.timeline-label')?.textContent).toBe('想得太久了…');
    expect(q('.error-code')?.textContent).toBe('错误: max_steps_exceeded');
    expect(q('.answer-body')?.textContent?.trim()).toBe('Partial');
    expect(q('.answer-offer')?.textContent?.trim()).toBe('Try again?');
    expect(card.root.textContent).not.toContain('calm');
    expect(q('.retry-btn')).not.toBeNull();
    expect(q('.continue-btn')).toBeNull();
  });

  it('lists sources by host and files with their limits', async () => {
    const done = startRun();
    const five = [1, 2, 3, 4, 5].map((n) => ({ type: 'citation_added', citation: { citation_id: `a${n}`, url: `https://one.test/${n}`, title: `A${n}` } }));
    const four = [1, 2, 3, 4].map((n) => ({ type: 'citation_added', citation: { citation_id: `b${n}`, url: `https://two.test/${n}`, title: `B${n}` } }));
    const files = ['01-02-report.md', '01-02-report.docx', 'x.html', 'y.txt', 'z.txt'].map((f, i) => ({
      type: 'artifact_added',
      artifact: { artifact_id: `f${i}`, filename: f, ext: f.split('.').pop(), size_bytes: [10, 1536, 1048576, 1, 1][i], status: 'staged' },
    }));
    finish('ok', [...five, ...four, ...files]);
    await done;
    await settle();
    expect(qa('.host-chip').map((c) => c.textContent)).toEqual(['one.test5']);
    expect(qa('.citation').length).toBe(4);
    expect(q('.sources summary')?.textContent).toBe('来源 (9)');
    expect(q('.files-heading')?.textContent).toBe('文件 (3/4)');
    expect(qa('.file-name').map((n) => n.textContent)).toEqual(['01-02-report.docx', 'x.pdf', 'y.txt']);
    expect(qa('.file-ext').map((n) => n.textContent)).toEqual(['DOCX', 'PDF', 'TXT']);
    expect(qa('.file-size').map((n) => n.textContent)).toEqual(['1.5 KB', '1.00 MB', '1 B']);
    (qa('.file-open')[1] as HTMLElement).click();
    (qa('.file-reveal')[0] as HTMLElement).click();
    expect(host.openArtifact).toHaveBeenCalledWith(expect.objectContaining({ artifact_id: 'f2' }));
    expect(host.revealArtifact).toHaveBeenCalledWith(expect.objectContaining({ artifact_id: 'f1' }));
  });

  it('copies the body and the offer; regenerates with retry', async () => {
    const done = startRun();
    finish('Body text\n\n---\n\nWant more?\n\n## ★ MOOD\nok');
    await done;
    await settle();
    (q('.copy-btn') as HTMLElement).click();
    expect(host.copy).toHaveBeenCalledWith('Body text\n\nWant more?');
    (q('.retry-btn') as HTMLElement).click();
    expect(streams.at(-1)!.path).toBe('/agent/retry');
    expect(streams.at(-1)!.body).toEqual({ run_id: 'r1' });
  });
});

describe('clarification and follow-up', () => {
  it('answers a clarification by a suggestion or by hand; Enter sends, Shift+Enter does not', async () => {
    startRun();
    send({ type: 'step_start', step_id: 's1', kind: 'clarify' }, { type: 'clarify_ask', step_id: 's1', question: 'Which <file>?', suggested: ['A', 'B'] });
    expect(q('.clarify-question')?.textContent).toBe('Which <file>?');
    const input = q('.clarify-input') as HTMLInputElement;
    input.value = 'mine';
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', shiftKey: true, bubbles: true }));
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true }));
    expect(streams.length).toBe(1);
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    flush();
    expect(streams.at(-1)!.path).toBe('/agent/clarify-resolve');
    expect(streams.at(-1)!.body).toEqual({ run_id: 'r1', answer: 'mine' });
    send({ type: 'step_start', step_id: 's2', kind: 'clarify' }, { type: 'clarify_ask', step_id: 's2', question: 'Again?', suggested: ['Yes'] });
    expect((q('.clarify-input') as HTMLInputElement).value).toBe('');
    expect((q('.clarify-candidate') as HTMLButtonElement).disabled).toBe(true);
    streams.at(-1)!.end();
    await settle();
    expect((q('.clarify-candidate') as HTMLButtonElement).disabled).toBe(false);
    (q('.clarify-candidate') as HTMLElement).click();
    expect(streams.at(-1)!.body).toEqual({ run_id: 'r1', answer: 'Yes' });
  });

  it('keeps typed text across redraws, sends five attachments, and gives the text back on failure', async () => {
    const done = startRun();
    finish('first');
    await done;
    await settle();
    (q('.continue-btn') as HTMLElement).click();
    flush();
    const input = q('.followup-input') as HTMLTextAreaElement;
    input.value = 'follow me';
    input.dispatchEvent(new Event('input'));
    input.focus();
    input.setSelectionRange(2, 6);
    (q('.attach-btn') as HTMLElement).click();
    await settle();
    const again = q('.followup-input') as HTMLTextAreaElement;
    expect(again).not.toBe(input);
    expect([again.value, again.selectionStart, again.selectionEnd, document.activeElement === again]).toEqual(['follow me', 2, 6, true]);
    expect(qa('.attachment').map((a) => a.firstChild?.textContent)).toEqual(['1.txt', '2.txt', '3.txt', '4.txt', '5.txt']);
    expect(q('.followup-send')?.getAttribute('title')).toBe('发送 · 也可按回车');

    again.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await settle();
    expect(host.readAttachments).toHaveBeenCalledWith(['/a/1.txt', '/a/2.txt', '/a/3.txt', '/a/4.txt', '/a/5.txt']);
    const cont = streams.at(-1)!;
    expect(cont.path).toBe('/agent/continue');
    expect((cont.body as { follow_up: string }).follow_up).toBe('follow me');
    expect((q('.followup-input') as HTMLTextAreaElement).value).toBe('');
    expect(q('.followup-send')?.textContent).toBe('■');
    expect(q('.round-divider .divider-label')?.textContent).toBe('追问');

    const e = Object.assign(new Error('/agent/continue returned HTTP 409'), { status: 409 });
    cont.end(e);
    await settle();
    expect((q('.followup-input') as HTMLTextAreaElement).value).toBe('follow me');
    expect(qa('.attachment').length).toBe(5);
    expect(q('.followup-send')?.textContent).toBe('↑');
    expect(card.root.dataset.status).toBe('failed');
  });

  it('maximising opens the bar at the top, scrolling there again later; the meter warns when nearly full', async () => {
    const later: number[] = [];
    host.later = (cb, ms) => {
      later.push(ms);
      cb();
    };
    const done = startRun();
    send({ type: 'context_meter', used_tokens: 118_000, budget: 128_000, pct: 0.92 });
    finish('ok');
    await done;
    await settle();
    card.setMaximized(true);
    expect(later).toEqual([50, 150]);
    expect(q('.followup-bar')).not.toBeNull();
    expect(q('.context-meter')?.getAttribute('title')).toBe('上下文 118.0k / 128.0k（92%）');
    expect(q('.meter-pct')?.textContent).toBe('92%');
    expect(q('.context-hint')?.textContent).toBe('新对话更稳');
  });

  it('the stop button tells the service; Escape closes the bar; close stops then hides', async () => {
    const done = startRun();
    finish('first');
    await done;
    await settle();
    card.setMaximized(true);
    expect(q('.followup-bar')).not.toBeNull();
    expect(q('.win-max')?.getAttribute('title')).toBe('还原');
    (q('.followup-input') as HTMLElement).dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    flush();
    expect(q('.followup-bar')).toBeNull();
    (q('.win-close') as HTMLElement).click();
    await settle();
    expect(aborts).toEqual([{ run_id: 'r1' }]);
    expect(host.hide).toHaveBeenCalled();
  });
});

describe('a long answer', () => {
  it('draws at most 256 KiB with a note, and Copy gives all of it', async () => {
    const done = startRun();
    const paragraph = `${'长'.repeat(1000)}\n\n`;
    const answer = `${paragraph.repeat(1150)}THE-END`; // about 1.1 MiB of text
    finish(answer);
    await done;
    flush();
    const drawn = q('.answer-body')!.textContent!.length;
    expect(drawn).toBeLessThanOrEqual(256 * 1024);
    expect(drawn).toBeGreaterThan(250 * 1024);
    expect(q('.answer-body')!.textContent).not.toContain('THE-END');
    expect(q('.answer-capped')?.textContent).toBe('回答太长，这里只显示前面一部分；「复制内容」可复制全文。');
    (q('.copy-btn') as HTMLButtonElement).click();
    expect(host.copy).toHaveBeenCalledWith(answer.trim());
  });

  it('a short answer has no note', async () => {
    const done = startRun();
    finish('短答');
    await done;
    expect(q('.answer-capped')).toBeNull();
  });

  it('while deltas stream, only the block still growing is drawn again', async () => {
    void startRun();
    send({ type: 'final_answer_delta', delta: '# 标题\n\n第一段。\n\n' }, { type: 'final_answer_delta', delta: '第二' });
    const heading = q('.answer-body h1');
    const first = qa('.answer-body p')[0];
    const removed = new MutationObserver(() => {});
    removed.observe(card.root, { childList: true, subtree: true });
    send({ type: 'final_answer_delta', delta: '段还在写' });
    // The finished blocks are the very same nodes; the growing one is new.
    expect(q('.answer-body h1')).toBe(heading);
    expect(qa('.answer-body p')[0]).toBe(first);
    // Nor were they, or what holds them, taken out of the page and put back: the browser would
    // lay the whole answer out again each frame.
    const taken = removed.takeRecords().flatMap((r) => [...r.removedNodes]);
    removed.disconnect();
    for (const kept of [heading, first, q('.answer-body'), q('section.answer'), q('.answer-body')!.parentElement!.parentElement]) {
      expect(taken).not.toContain(kept);
    }
    expect(qa('.answer-body p').map((p) => p.textContent)).toEqual(['第一段。', '第二段还在写']);
    // A new citation list changes how every block reads: all are drawn again.
    send({ type: 'citation_added', citation: { citation_id: 'c1', url: 'https://a.example/', title: 'A' } });
    expect(q('.answer-body h1')).not.toBe(heading);
  });

  it('the same paragraph twice is drawn twice and each keeps its own nodes', async () => {
    void startRun();
    send({ type: 'final_answer_delta', delta: '同一段。\n\n同一段。\n\n尾' });
    const [one, two] = qa('.answer-body p');
    expect(qa('.answer-body p').map((p) => p.textContent)).toEqual(['同一段。', '同一段。', '尾']);
    expect(one).not.toBe(two);
    send({ type: 'final_answer_delta', delta: '巴' });
    expect(qa('.answer-body p').slice(0, 2)).toEqual([one, two]);
    expect(qa('.answer-body p')[2].textContent).toBe('尾巴');
  });
});
