import { beforeEach, describe, expect, it, vi } from 'vitest';

import { abilitiesOf, categoryOf, timeOf, timeText, type HistoryListItem } from './card-model';
import { HistoryList, MAX_ITEMS } from './history-list';
import { FILTER_KEY, RecordsView, readFilter, type RecordsFrame } from './records-view';

process.env.TZ = 'Asia/Shanghai';

function item(over: Partial<HistoryListItem> = {}): HistoryListItem {
  return {
    id: 1,
    trace_id: 'tr-1',
    task_id: 'task-1',
    press_type: 'short',
    domain: null,
    status: 'success',
    output_chars: 4,
    error_code: null,
    created_at: '2026-12-16T10:00:00.000+08:00',
    has_text: true,
    text_preview: '今天天气',
    ...over,
  };
}

describe('card model', () => {
  it('sorts items into categories and abilities in the order of the tests', () => {
    const cases: Array<[Partial<HistoryListItem>, string, string[]]> = [
      [{ press_type: 'help_me_do', domain: 'general' }, 'voxella', ['text_org']],
      [{ press_type: 'translation' }, 'voxella', ['translation']],
      [{ press_type: 'long' }, 'voice_input', ['text_org']],
      [{ press_type: 'SHORT' }, 'voice_input', []],
      [{ press_type: 'short', status: 'failed' }, 'voice_input', ['failed']],
      [{ press_type: 'long', domain: 'web_search' }, 'voice_input', ['search']],
      [{ press_type: 'translation', domain: 'search' }, 'voxella', ['search']],
      [{ press_type: 'help_me_do', domain: 'Code_Review', status: 'failed' }, 'voxella', ['failed', 'code_review']],
    ];
    for (const [over, category, abilities] of cases) {
      expect(categoryOf(item(over)), JSON.stringify(over)).toBe(category);
      expect(abilitiesOf(item(over)), JSON.stringify(over)).toEqual(abilities);
    }
  });

  it('reads a stored time with its offset, a zone-less one as UTC, and anything else as 0', () => {
    const utc = Date.UTC(2026, 11, 16, 2, 0, 0);
    expect(timeOf('2026-12-16T10:00:00.000+08:00')).toBe(utc);
    expect(timeOf('2026-12-16T02:00:00Z')).toBe(utc);
    expect(timeOf('2026-12-16 02:00:00')).toBe(utc);
    expect(timeOf('2026-12-16T02:00:00.5')).toBe(utc + 500);
    expect(timeOf(utc)).toBe(utc);
    for (const bad of ['', 'yesterday', '2026-13-01T00:00:00Z', null, undefined, {}, Number.NaN]) {
      expect(timeOf(bad), String(bad)).toBe(0);
    }
  });

  it('writes today, yesterday, this year and older in the viewer zone', () => {
    const now = Date.UTC(2026, 11, 16, 4, 0, 0); // 12:00 in Shanghai
    const cases: Array<[string, string]> = [
      ['2026-12-16T00:05:00+08:00', '00:05'],
      ['2026-12-15T23:30:00+08:00', '昨天 23:30'],
      ['2026-12-15 15:30:00', '昨天 23:30'], // zone-less: UTC, so 23:30 local
      ['2026-12-15T00:00:00+08:00', '昨天 00:00'],
      ['2026-12-14T23:59:00+08:00', '12-14 23:59'],
      ['2025-01-02T03:04:00+08:00', '2025-01-02 03:04'],
    ];
    for (const [created, text] of cases) expect(timeText(timeOf(created), '昨天 ', now), created).toBe(text);
    expect(timeText(0, '昨天 ', now)).toBe('—');
  });
});

describe('history list', () => {
  it('keeps the old list when a reload fails and starts empty when the first load fails', async () => {
    const send = vi.fn().mockRejectedValueOnce(new Error('degraded')).mockResolvedValueOnce([item()]);
    const list = new HistoryList(send as never);
    const seen: string[] = [];
    list.onChange((change) => seen.push(change));
    await list.load();
    expect(list.items).toEqual([]);
    await list.load();
    expect(list.items).toHaveLength(1);
    send.mockRejectedValueOnce(new Error('locked'));
    expect(await list.reloadAfterSavingStored()).toBe(false);
    expect(list.items).toHaveLength(1);
    expect(send).toHaveBeenLastCalledWith('get_recent_history', { limit: 50 });
    expect(seen).toEqual(['loaded', 'loaded']);
  });

  it('merges an added record by id and trace, newest first, at most 200', () => {
    const list = new HistoryList(vi.fn() as never);
    for (let i = 0; i < MAX_ITEMS; i++) list.add(item({ id: i + 1, trace_id: `tr-${i + 1}` }));
    expect(list.items).toHaveLength(MAX_ITEMS);
    list.add(item({ id: 500, trace_id: 'tr-new' }));
    expect(list.items).toHaveLength(MAX_ITEMS);
    expect(list.items[0].id).toBe(500);
    expect(list.items.some((i) => i.id === 1)).toBe(false);
    // The same task again (its text arrived later) replaces its card; so does the same id.
    list.add(item({ id: 500, trace_id: 'tr-new', output_chars: 99 }));
    list.add(item({ id: 77, trace_id: 'tr-200' }));
    list.add(item({ id: 199, trace_id: 'other' }));
    expect(list.items.filter((i) => i.trace_id === 'tr-new')).toHaveLength(1);
    expect(list.items.filter((i) => i.trace_id === 'tr-200' || i.id === 200)).toHaveLength(1);
    expect(list.items.filter((i) => i.id === 199)).toHaveLength(1);
    expect(list.items.map((i) => i.id).slice(0, 3)).toEqual([199, 77, 500]);
  });

  it('tells an added record from a text clear', () => {
    const list = new HistoryList(vi.fn() as never);
    const seen: string[] = [];
    list.add(item());
    list.onChange((change, items) => seen.push(`${change}:${items.map((i) => i.has_text).join()}`));
    list.markTextsCleared();
    list.add(item({ id: 2, trace_id: 'tr-2' }));
    expect(seen).toEqual(['texts_cleared:false', 'added:true,false']);
  });
});

// The view with a frame that records its toasts and answers its confirmations.
function rig(prefs: Record<string, unknown>, answers: Record<string, (args: unknown) => unknown> = {}) {
  const calls: Array<[string, unknown]> = [];
  const send = vi.fn(async (cmd: string, args?: unknown) => {
    calls.push([cmd, args]);
    const answer = answers[cmd];
    if (!answer) return null;
    return answer(args);
  });
  const toasts: string[] = [];
  const confirms: unknown[] = [];
  let confirmAnswer = true;
  const opened: string[] = [];
  const frame: RecordsFrame = {
    toast: (code, message) => toasts.push(`${code}|${message}`),
    confirm: async (o) => {
      confirms.push(o);
      return confirmAnswer;
    },
    openSettingsGroup: (g) => opened.push(g),
    preferences: () => prefs,
  };
  const list = new HistoryList(send as never);
  const view = new RecordsView(list, frame, localStorage, send as never, () => Date.UTC(2026, 11, 16, 4, 0, 0));
  document.body.replaceChildren(view.root);
  const q = (s: string) => view.root.querySelector(s) as HTMLElement | null;
  const all = (s: string) => [...view.root.querySelectorAll(s)] as HTMLElement[];
  return {
    list,
    view,
    flush: () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())),
    calls,
    toasts,
    confirms,
    opened,
    q,
    all,
    refuse: (v: boolean) => (confirmAnswer = !v),
  };
}
const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

describe('records view', () => {
  beforeEach(() => localStorage.clear());

  it('with saving off shows only the hint and the never-saved state, whatever the list', async () => {
    const r = rig({ save_history_text_enabled: 'true' });
    r.list.add(item());
    await r.flush();
    expect(r.q('.records-empty-title')?.textContent).toBe('从不保存历史记录');
    expect(r.q('.records-clear')).toBeNull();
    expect(r.q('.records-filters')).toBeNull();
    expect(r.all('.records-card')).toHaveLength(0);
    // The catalogue's emphasis is markup; nothing else is.
    expect(r.q('.records-hint-text')?.querySelector('strong')?.textContent).toBe('隐私保护开启：');
    expect(r.q('.records-hint-action')?.textContent).toBe('打开隐私设置');
    r.q('.records-hint-action')!.click();
    expect(r.opened).toEqual(['privacy']);
  });

  it('counts the whole list in the toolbar and the filtered cards beside the chips', async () => {
    localStorage.setItem(FILTER_KEY, 'voice_input');
    const r = rig({ save_history_text_enabled: true, history_text_retention: '7d' });
    r.list.add(item({ id: 1, trace_id: 'a', press_type: 'help_me_do' }));
    r.list.add(item({ id: 2, trace_id: 'b', press_type: 'short' }));
    await r.flush();
    expect(r.q('.records-hint-text')?.textContent).toBe('历史正文保存已开启：正文保留 7 天，过期后自动清理。');
    expect(r.q('.records-total')?.textContent).toBe('共 2 条记录');
    expect(r.q('.records-filter-count')?.textContent).toBe('1 条');
    expect(r.q('[data-filter="voice_input"]')?.getAttribute('aria-pressed')).toBe('true');
    r.q('[data-filter="voxella"]')!.click();
    expect(localStorage.getItem(FILTER_KEY)).toBe('voxella');
    expect(r.all('.records-card').map((c) => c.dataset.id)).toEqual(['1']);
    r.list.remove(1);
    await r.flush();
    expect(r.q('.records-empty')?.dataset.empty).toBe('no-match');
    r.list.clear();
    await r.flush();
    expect(r.q('.records-empty-title')?.textContent).toBe('暂无记录');
    expect((r.q('.records-clear') as HTMLButtonElement).disabled).toBe(true);
  });

  it('reads an unknown filter as all and a manual retention with its own tail', async () => {
    localStorage.setItem(FILTER_KEY, 'voxella ');
    expect(readFilter(localStorage)).toBe('all');
    expect(readFilter({ getItem: () => { throw new Error('denied'); } })).toBe('all');
    const r = rig({ save_history_text_enabled: true, history_text_retention: 'manual' });
    expect(r.q('[data-filter="all"]')?.getAttribute('aria-pressed')).toBe('true');
    expect(r.q('.records-hint-text')?.textContent).toBe('历史正文保存已开启：正文不自动到期，请记得手动清理。');
  });

  it('draws a burst of list changes once, at the next frame', async () => {
    const r = rig({ save_history_text_enabled: true });
    const draw = vi.spyOn(r.view, 'draw');
    for (let i = 1; i <= 20; i++) r.list.add(item({ id: i, trace_id: `t-${i}` }));
    expect(draw).not.toHaveBeenCalled();
    await r.flush();
    expect(draw).toHaveBeenCalledTimes(1);
    expect(r.all('.records-card')).toHaveLength(20);
  });

  it('draws a failed row without text with its footer, warning icon and disabled retry', async () => {
    const r = rig({ save_history_text_enabled: true });
    r.list.add(item({ status: 'failed', error_code: 'ERR_ASR_009', output_chars: 0, has_text: false, text_preview: null }));
    await r.flush();
    expect(r.q('.records-footer-text')?.textContent).toBe('失败 · 0 字 · ERR_ASR_009');
    expect(r.all('.records-tag').map((t) => t.textContent)).toEqual(['语音输入', '失败']);
    expect(r.q('.records-icon')?.dataset.icon).toBe('warning');
    expect(r.q('.records-body-note')?.textContent).toBe('正文已自动清理或未保存 · 仅保留字数与状态');
    const retry = r.q('.records-retry') as HTMLButtonElement;
    expect(retry.disabled).toBe(true);
    expect(retry.title).toBe('重试通道即将开放');
    const copy = r.q('.records-copy') as HTMLButtonElement;
    expect(copy.disabled).toBe(true);
    expect(copy.title).toBe('该条无可用正文（已自动清理或生成时未保存）');
  });

  it('shows item values as text, sorts by time and offers expand past 200 characters', async () => {
    const r = rig({ save_history_text_enabled: true });
    r.list.add(item({ id: 1, trace_id: 'a', text_preview: '<b>x</b>', created_at: '2026-12-16T09:00:00+08:00' }));
    r.list.add(item({ id: 2, trace_id: 'b', output_chars: 200, created_at: '2026-12-16T08:00:00+08:00' }));
    r.list.add(item({ id: 3, trace_id: 'c', output_chars: 201, created_at: 'garbage', status: 'waiting_insert' }));
    r.list.add(item({ id: 4, trace_id: 'd', status: 'odd', output_chars: null, created_at: '2026-12-16T08:00:00+08:00' }));
    await r.flush();
    expect(r.all('.records-card').map((c) => c.dataset.id)).toEqual(['1', '4', '2', '3']);
    const first = r.all('.records-card')[0];
    expect(first.querySelector('.records-text')?.textContent).toBe('<b>x</b>');
    expect(first.querySelector('b')).toBeNull();
    expect(first.querySelector('.records-time')?.textContent).toBe('09:00');
    expect(r.q('[data-id="2"] .records-expand')).toBeNull();
    expect(r.q('[data-id="3"] .records-expand')?.textContent).toBe('展开');
    expect(r.q('[data-id="3"] .records-time')?.textContent).toBe('—');
    expect(r.q('[data-id="3"] .records-footer-text')?.textContent).toBe('待插入 · 201 字');
    expect(r.q('[data-id="4"] .records-footer-text')?.textContent).toBe('odd');
  });

  it('expands through get_history_text, collapses without a call, and toasts what fails', async () => {
    let answer: unknown = { id: 3, status: 'available', final_text: '全文'.repeat(120) };
    const r = rig(
      { save_history_text_enabled: true },
      {
        get_history_text: () => {
          if (answer instanceof Error) throw answer;
          return answer;
        },
      },
    );
    r.list.add(item({ id: 3, output_chars: 240 }));
    await r.flush();
    const expand = () => r.q('.records-expand') as HTMLButtonElement;
    expand().click();
    expect(expand().textContent).toBe('加载中…');
    expect(expand().disabled).toBe(true);
    await settle();
    expect(r.q('.records-text')?.textContent).toBe('全文'.repeat(120));
    expect(expand().textContent).toBe('收起');
    expect(expand().disabled).toBe(false);
    expand().click();
    expect(r.q('.records-text')?.textContent).toBe('今天天气');
    expect(expand().textContent).toBe('展开');
    expect(r.calls.filter(([c]) => c === 'get_history_text')).toEqual([['get_history_text', { id: 3 }]]);

    answer = { id: 3, status: 'not_saved', final_text: null };
    expand().click();
    await settle();
    answer = new Error('数据库锁定失败: x');
    expand().click();
    await settle();
    expect(r.toasts).toEqual(['HISTORY_TEXT|正文不可用（已自动清理或未保存）', 'HISTORY_TEXT_ERR|展开失败: 数据库锁定失败: x']);
    expect(expand().textContent).toBe('展开');
    expect(expand().disabled).toBe(false);
  });

  it('copies the full text, deletes one record and clears all after the confirmation', async () => {
    let deleteFails = false;
    const r = rig(
      { save_history_text_enabled: true },
      {
        get_history_text: (a) => ({ id: (a as { id: number }).id, status: 'available', final_text: '完整正文' }),
        delete_history_record: () => {
          if (deleteFails) throw new Error('删除历史记录 id=1 失败: busy');
          return null;
        },
        delete_all_history_records: () => 1,
      },
    );
    r.list.add(item({ id: 1, trace_id: 'a' }));
    r.list.add(item({ id: 2, trace_id: 'b' }));
    await r.flush();
    r.q('[data-id="1"] .records-copy')!.click();
    await settle();
    expect(r.calls.at(-1)).toEqual(['copy_text_to_clipboard', { text: '完整正文' }]);
    deleteFails = true;
    r.q('[data-id="1"] .records-delete')!.click();
    await settle();
    expect(r.all('.records-card')).toHaveLength(2);
    deleteFails = false;
    r.q('[data-id="1"] .records-delete')!.click();
    await settle();
    await r.flush();
    expect(r.all('.records-card').map((c) => c.dataset.id)).toEqual(['2']);

    r.refuse(true);
    r.q('.records-clear')!.click();
    await settle();
    expect(r.calls.some(([c]) => c === 'delete_all_history_records')).toBe(false);
    r.refuse(false);
    r.q('.records-clear')!.click();
    await settle();
    await r.flush();
    expect(r.confirms.at(-1)).toEqual({
      title: '清空',
      message: '确定清空全部历史记录吗？此操作不可撤销。',
      confirmLabel: '清空',
      cancelLabel: '取消',
    });
    expect(r.q('.records-empty-title')?.textContent).toBe('暂无记录');
    expect(r.toasts).toEqual([
      'HISTORY_COPY|已复制',
      'HISTORY_DEL_ERR|删除失败: 删除历史记录 id=1 失败: busy',
      'HISTORY_CLEAR_ALL|已清空全部历史记录',
    ]);
  });
});
