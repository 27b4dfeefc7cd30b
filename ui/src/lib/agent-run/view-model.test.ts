import { describe, expect, it } from 'vitest';
import type { Artifact, Citation } from './state';
import {
  addAttachments,
  argSummary,
  attachmentName,
  callMark,
  chipHead,
  fileRows,
  foldLabel,
  formatSize,
  meterTooltip,
  sourceRows,
  splitAnswer,
  timelineLabel,
  toolLabel,
} from './view-model';

describe('labels', () => {
  it('names tools, falling back to the tool name', () => {
    expect(toolLabel('web_search')).toBe('冲浪回来了');
    expect(toolLabel('read_pdf')).toBe('翻了下 PDF');
    expect(toolLabel('my_tool')).toBe('my_tool');
    expect(toolLabel('constructor')).toBe('constructor');
  });

  it.each([
    ['running', null, '思考中'],
    ['idle', null, '思考中'],
    ['awaiting_clarification', null, '等你回答'],
    ['succeeded', null, '✓ 思考完成'],
    ['aborted', null, '✗ 中断了'],
    ['failed', { code: 'x', message_safe: '' }, '✗ 出错了'],
    ['failed', { code: 'max_steps_exceeded', message_safe: '' }, '想得太久了…'],
  ] as const)('timeline of %s (%j) → %s', (status, error, label) => {
    expect(timelineLabel({ status, error })).toBe(label);
  });

  it('folds steps of two or more calls and marks calls', () => {
    const call = { ok: null, args_progress_bytes: null };
    const step = (status: 'running' | 'succeeded', n: number) => ({ step_id: 's', kind: 'tool_call', status, clarify: null, narration: '', tool_calls: Array(n).fill(call) });
    expect(foldLabel(step('running', 1))).toBeNull();
    expect(foldLabel(step('running', 2))).toBe('忙活中…');
    expect(foldLabel(step('succeeded', 3))).toBe('忙活了 3 下');
    expect([callMark(call), callMark({ ok: null, args_progress_bytes: 512 }), callMark({ ok: true, args_progress_bytes: 5 }), callMark({ ok: false, args_progress_bytes: null })]).toEqual(['…', '… 512 B', '✓', '✗']);
  });

  it('heads context chips by their source', () => {
    const chip = { id: 'a', role: 'selected_text', source: '', chars: 12, truncated: true, preview: '' };
    expect(chipHead(chip, false)).toBe('上下文 · 选中文本 (12 字) · 已截断 · 展开');
    expect(chipHead({ ...chip, role: 'x', source: 'clipboard_context', truncated: false }, true)).toBe('上下文 · 剪贴板 (12 字) · 收起');
    expect(chipHead({ ...chip, role: '', source: 'notes.txt', truncated: false }, false)).toBe('上下文 · notes.txt (12 字) · 展开');
    expect(chipHead({ ...chip, role: '', source: '', truncated: false }, false)).toBe('上下文 · 上下文 (12 字) · 展开');
  });

  it('shows the meter in thousands', () => {
    expect(meterTooltip({ used: 12345, budget: 128000, pct: 0.0964 })).toBe('上下文 12.3k / 128.0k（10%）');
  });
});

describe('argument summaries', () => {
  const long = 'q'.repeat(70);
  it.each([
    ['current_status', { key: 'k'.repeat(40) }, `${'k'.repeat(30)}…`],
    ['web_search', { query: long }, `${'q'.repeat(60)}…`],
    ['web_search', { query: 'short' }, 'short'],
    ['web_fetch', { url: 'https://news.example.test/a/b?c' }, 'news.example.test'],
    ['web_fetch_browser', { url: 'not a url' }, 'not a url'],
    ['stage_text_file', { filename: 'a.md' }, 'a.md'],
    ['generate_document', { format: 'docx-with-a-long-name' }, 'docx-with-a-long'.slice(0, 16) + '…'],
    ['clarify_question', { question: 'Which one?' }, 'Which one?'],
    ['other', { a: 1, list: [1, 2, 3], o: { x: 'y' }, s: '<b>' }, 'a=1, list=[3], o={"x":"y"}, s=<b>'],
    ['other', { text: long }, `text=${'q'.repeat(55)}…`],
  ])('%s %j → %j', (tool_name, args_safe, out) => {
    expect(argSummary({ tool_name, args_safe })).toBe(out);
  });
});

describe('answer split', () => {
  it.each([
    { name: 'no mood: all body, blank runs squeezed, trailing rule gone', md: 'a\n\n\n\nb\n\n---\n', body: 'a\n\nb', offer: '' },
    { name: 'offer after the last rule before the mood', md: 'body\n\n---\n\nWant a table?\n\n## ✨ MOOD\nhappy\n', body: 'body', offer: 'Want a table?' },
    { name: 'offer inside the mood section', md: 'body\n\n**★ mood**\nfeeling fine\n\n***\n\nShall I go on?', body: 'body', offer: 'Shall I go on?' },
    { name: 'text after the next heading stays body', md: 'intro\n\n### ✦ Mood\nmeh\n## Notes\nmore', body: 'intro\n\n## Notes\nmore', offer: '' },
    { name: 'a heading without a star is no mood', md: '## MOOD\nx', body: '## MOOD\nx', offer: '' },
  ])('$name', ({ md, body, offer }) => {
    expect(splitAnswer(md)).toEqual({ body, offer });
  });
});

const cite = (id: string, url: string, source = ''): Citation => ({ citation_id: id, url, title: id, source, published_at: '', snippet: '' });

describe('sources', () => {
  it('folds a host with five citations into one chip and lists fewer one by one', () => {
    const five = [1, 2, 3, 4, 5].map((n) => cite(`a${n}`, `https://a.test/${n}`));
    const four = [1, 2, 3, 4].map((n) => cite(`b${n}`, `https://b.test/${n}`));
    const rows = sourceRows([...five, ...four]);
    expect(rows[0]).toEqual({ kind: 'host', host: 'a.test', count: 5 });
    expect(rows.slice(1).map((r) => (r.kind === 'citation' ? r.citation.citation_id : r.host))).toEqual(['b1', 'b2', 'b3', 'b4']);
    // The source names the host, lower-cased; neither source nor URL host is "其他".
    expect(sourceRows([1, 2, 3, 4, 5].map((n) => cite(`s${n}`, `https://x${n}.test`, 'Wiki')))).toEqual([{ kind: 'host', host: 'wiki', count: 5 }]);
    expect(sourceRows([1, 2, 3, 4, 5].map((n) => cite(`o${n}`, 'nope')))).toEqual([{ kind: 'host', host: '其他', count: 5 }]);
  });
});

const art = (filename: string, size_bytes = 10, status = 'staged'): Artifact => ({
  artifact_id: filename,
  filename,
  ext: filename.slice(filename.lastIndexOf('.') + 1),
  size_bytes,
  status,
});

describe('files', () => {
  it('hides md behind its same-stem file and shows three of four', () => {
    expect(fileRows([art('01-02-report.md'), art('01-02-report.docx')]).rows.map((r) => r.name)).toEqual(['01-02-report.docx']);
    expect(fileRows([art('report.md'), art('03-04-report.pdf')]).rows.map((r) => r.name)).toEqual(['03-04-report.pdf']);
    expect(fileRows([art('notes.md'), art('other.docx')]).rows.map((r) => r.name)).toEqual(['notes.md', 'other.docx']);
    const four = fileRows([art('a.txt'), art('b.txt'), art('c.txt'), art('d.txt')]);
    expect(four.heading).toBe('文件 (3/4)');
    expect(four.rows.length).toBe(3);
    expect(fileRows([art('a.txt')]).heading).toBe('文件 (1)');
  });

  it('shows html as pdf, sizes and states', () => {
    const [row] = fileRows([art('report.html', 1536, 'expired')]).rows;
    expect([row.name, row.ext, row.size, row.state]).toEqual(['report.pdf', 'PDF', '1.5 KB', '已过期']);
    expect(fileRows([art('x.docx')]).rows[0].state).toBe('已就绪');
    expect([1023, 1536, 1048576, 1024 * 1024 - 1].map(formatSize)).toEqual(['1023 B', '1.5 KB', '1.00 MB', '1024.0 KB']);
  });
});

describe('attachments', () => {
  it('keeps at most five, without duplicates, named after the last slash', () => {
    expect(addAttachments([], ['1', '2', '2', '3', '4', '5', '6'])).toEqual(['1', '2', '3', '4', '5']);
    expect(addAttachments(['a'], ['a', ''])).toEqual(['a']);
    expect(['C:\\x\\y.docx', '/home/a/b.txt', 'plain'].map(attachmentName)).toEqual(['y.docx', 'b.txt', 'plain']);
  });
});
