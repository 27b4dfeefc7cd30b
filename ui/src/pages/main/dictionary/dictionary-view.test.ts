import { beforeEach, describe, expect, it } from 'vitest';

import { DictionaryView, TOAST_ERR, TOAST_OK } from './dictionary-view';
import type { DictionaryEntry } from './entry-form';

// A dictionary store behind the commands, as the program keeps it; `fail` makes a command refuse.
class FakeProgram {
  rows: DictionaryEntry[] = [];
  calls: Array<{ cmd: string; args?: Record<string, unknown> }> = [];
  fail = new Map<string, string>();
  held: Array<() => void> = [];
  holdNext = false;
  handlers = new Map<string, () => void>();
  toasts: Array<[string, string]> = [];
  confirmAnswer = true;
  private nextId = 1;

  entry(over: Partial<DictionaryEntry>): DictionaryEntry {
    const row: DictionaryEntry = {
      id: this.nextId++,
      term: 't',
      aliases: [],
      type: 'general',
      layer: ['asr_hotword', 'normalize', 'protect'],
      scope: ['general'],
      priority: 80,
      language: null,
      case_sensitive: false,
      style_only: false,
      notes: null,
      is_user_defined: true,
      enabled: true,
      created_at: null,
      updated_at: null,
      source: 'manual',
      ...over,
    };
    this.rows.push(row);
    return row;
  }

  invoke = async <T>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
    this.calls.push({ cmd, args });
    if (this.holdNext) {
      this.holdNext = false;
      await new Promise<void>((r) => this.held.push(r));
    }
    const refusal = this.fail.get(cmd);
    if (refusal !== undefined) throw new Error(refusal);
    return this.answer(cmd, args ?? {}) as T;
  };

  private answer(cmd: string, args: Record<string, unknown>): unknown {
    const id = args.id as number;
    switch (cmd) {
      case 'list_user_dictionary_entries':
        return this.rows.map((r) => ({ ...r }));
      case 'add_user_dictionary_entry':
        return this.entry(args.input as Partial<DictionaryEntry>);
      case 'update_user_dictionary_entry': {
        const row = this.rows.find((r) => r.id === id)!;
        Object.assign(row, args.input);
        return row;
      }
      case 'set_user_dictionary_entry_enabled': {
        const row = this.rows.find((r) => r.id === id)!;
        row.enabled = args.enabled as boolean;
        return row;
      }
      case 'delete_user_dictionary_entry': {
        const before = this.rows.length;
        this.rows = this.rows.filter((r) => r.id !== id);
        return this.rows.length < before;
      }
      default:
        return null;
    }
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  deps() {
    return {
      invoke: this.invoke,
      listen: async (event: string, handler: (e: { event: string; payload: unknown; source: string | null }) => void) => {
        this.handlers.set(event, () => handler({ event, payload: null, source: null }));
        return () => {};
      },
      showToast: (code: string, message: string) => void this.toasts.push([code, message]),
      confirm: async () => this.confirmAnswer,
    };
  }
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const $ = <T extends HTMLElement = HTMLElement>(selector: string) => document.querySelector<T>(selector)!;
const input = (id: string) => $<HTMLInputElement>(`#${id}`);
const overlayOpen = () => !$('#dict-form-overlay').hidden;
const cards = () => [...document.querySelectorAll<HTMLElement>('.user-dictionary-item')];
const card = (id: number) => $(`.user-dictionary-item[data-entry-id="${id}"]`);

function fill(values: { term?: string; aliases?: string; priority?: string; notes?: string }): void {
  if (values.term !== undefined) input('dictionary-term-input').value = values.term;
  if (values.aliases !== undefined) input('dictionary-aliases-input').value = values.aliases;
  if (values.priority !== undefined) input('dictionary-priority-input').value = values.priority;
  if (values.notes !== undefined) input('dictionary-notes-input').value = values.notes;
}

async function save(): Promise<void> {
  $('#dictionary-save-btn').click();
  await settle();
}

describe('dictionary view', () => {
  let program: FakeProgram;
  let view: DictionaryView;

  beforeEach(async () => {
    document.body.replaceChildren();
    const container = document.createElement('section');
    container.id = 'tab-tasks';
    const sidebarButton = document.createElement('button');
    sidebarButton.dataset.tab = 'home';
    sidebarButton.id = 'tab-home-btn';
    document.body.append(sidebarButton, container);
    program = new FakeProgram();
    view = new DictionaryView(container, program.deps());
    await view.listenForChanges();
  });

  it('shows the empty state, then one card per entry with its badge, priority, chips and look', async () => {
    expect($('#user-dictionary-count').textContent).toBe('0 条词条');
    expect($('.dict-empty-title').textContent).toBe('暂无词条');
    const manual = program.entry({ term: '<img src=x onerror=alert(1)>', aliases: ['a', '<b>'], notes: '  备注  ', priority: 90 });
    const learned = program.entry({ term: 'Learned', source: 'auto', enabled: false });
    await view.reload();

    expect($('#user-dictionary-count').textContent).toBe('2 条词条');
    expect(cards().map((c) => c.dataset.entryId)).toEqual([String(manual.id), String(learned.id)]);
    const first = card(manual.id);
    expect(first.querySelector('.dict-term')!.textContent).toBe('<img src=x onerror=alert(1)>');
    expect(document.querySelector('img')).toBeNull();
    expect([...first.querySelectorAll('.dict-chip')].map((c) => c.textContent)).toEqual(['a', '<b>']);
    expect(first.querySelector('.dict-notes')!.textContent).toBe('备注');
    expect(first.querySelector('.dict-priority')!.textContent).toBe('P90/100');
    expect(first.querySelector('.dict-priority')!.getAttribute('title')).toBe('优先级');
    expect(first.querySelector('.dict-badge-auto')).toBeNull();
    expect(first.classList.contains('is-disabled')).toBe(false);
    const on = first.querySelector<HTMLElement>('.user-dictionary-toggle-btn')!;
    expect([on.textContent, on.dataset.enabled, on.title]).toEqual(['启用', 'false', '停用词条']);

    const second = card(learned.id);
    expect(second.querySelector('.dict-badge-auto')!.textContent).toBe('自动学习');
    expect(second.classList.contains('is-disabled')).toBe(true);
    expect([...second.querySelectorAll('.dict-chips, .dict-notes')].map((c) => c.textContent)).toEqual(['—', '—']);
    const off = second.querySelector<HTMLElement>('.user-dictionary-toggle-btn')!;
    expect([off.textContent, off.dataset.enabled, off.title]).toEqual(['停用', 'true', '启用词条']);
  });

  it('refuses a blank term and a bad priority locally and sends nothing', async () => {
    $('#user-dictionary-add-btn').click();
    const cases: Array<[{ term: string; priority: string }, string]> = [
      [{ term: '   ', priority: '' }, '词条不能为空'],
      [{ term: 'x', priority: '50.5' }, 'priority 必须是 0 到 100 的整数'],
      [{ term: 'x', priority: '101' }, 'priority 必须是 0 到 100 的整数'],
    ];
    for (const [values, error] of cases) {
      fill(values);
      await save();
      expect($('#dictionary-form-error').textContent, JSON.stringify(values)).toBe(error);
    }
    expect(program.calls).toEqual([]);
    expect(overlayOpen()).toBe(true);
    expect(input('dictionary-term-input').maxLength).toBe(128);
  });

  it('adds an entry with the form as read, toasts, resets and reloads', async () => {
    $('#user-dictionary-add-btn').click();
    expect(overlayOpen()).toBe(true);
    fill({ term: ' 甲乙 ', aliases: '甲，乙、丙\n甲', priority: '', notes: '' });
    program.holdNext = true;
    $('#dictionary-save-btn').click();
    await settle();
    expect(input('dictionary-save-btn').disabled).toBe(true);
    program.held.shift()!();
    await settle();
    await settle();

    expect(program.calls[0]).toEqual({
      cmd: 'add_user_dictionary_entry',
      args: { input: { term: '甲乙', aliases: ['甲', '乙', '丙'], scope: ['general', 'code', 'customer_service', 'creative'], priority: 50, notes: null } },
    });
    expect(program.commands()).toEqual(['add_user_dictionary_entry', 'list_user_dictionary_entries']);
    expect(program.toasts).toEqual([[TOAST_OK, '✅ 词条已添加']]);
    expect(input('dictionary-save-btn').disabled).toBe(false);
    expect(overlayOpen()).toBe(false);
    expect(input('dictionary-term-input').value).toBe('');
    expect(input('dictionary-priority-input').value).toBe('50');
    expect(cards()).toHaveLength(1);
  });

  it('edits with the entry filled in and keeps what the form does not show; add while editing resets', async () => {
    const learned = program.entry({ term: 'Foo', aliases: ['f1', 'f2'], source: 'auto', case_sensitive: true, layer: ['protect'], priority: 70, notes: 'n' });
    await view.reload();
    card(learned.id).querySelector<HTMLElement>('.user-dictionary-edit-btn')!.click();
    expect(overlayOpen()).toBe(true);
    expect(input('dictionary-entry-id').value).toBe(String(learned.id));
    expect(input('dictionary-aliases-input').value).toBe('f1\nf2');
    expect(input('dictionary-priority-input').value).toBe('70');
    expect(input('dictionary-notes-input').value).toBe('n');
    expect($('#dictionary-save-btn').textContent).toBe('保存修改');
    expect($('#dictionary-cancel-edit-btn').hidden).toBe(false);

    fill({ term: 'Foo2' });
    await save();
    const sent = program.calls.find((c) => c.cmd === 'update_user_dictionary_entry')!;
    expect(sent.args).toMatchObject({ id: learned.id, input: { term: 'Foo2', case_sensitive: true, layer: ['protect'], scope: ['general'] } });
    expect(program.toasts).toEqual([[TOAST_OK, '✅ 词条已更新']]);
    expect(card(learned.id).querySelector('.dict-badge-auto')).not.toBeNull();

    // Editing, then add: the edit is dropped and the next save adds.
    card(learned.id).querySelector<HTMLElement>('.user-dictionary-edit-btn')!.click();
    $('#user-dictionary-add-btn').click();
    expect(overlayOpen()).toBe(true);
    expect(input('dictionary-entry-id').value).toBe('');
    expect(input('dictionary-term-input').value).toBe('');
    expect($('#dictionary-save-btn').textContent).toBe('保存词条');
    expect($('#dictionary-cancel-edit-btn').hidden).toBe(true);
    fill({ term: 'New' });
    await save();
    expect(program.commands().at(-2)).toBe('add_user_dictionary_entry');
  });

  it('closes the overlay by ×, backdrop, Escape, frame buttons and reloads, keeping the form except on cancel', async () => {
    const open = () => {
      $('#user-dictionary-add-btn').click();
      expect(overlayOpen()).toBe(true);
    };
    const closers: Array<[string, () => void | Promise<void>]> = [
      ['×', () => $('#dict-form-close').click()],
      ['backdrop', () => $('#dict-form-overlay').click()],
      ['Escape', () => void document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
      ['sidebar', () => $('#tab-home-btn').click()],
      ['learned event', async () => {
        program.handlers.get('auto_dict_learned')!();
        await settle();
      }],
      ['undo event', async () => {
        program.handlers.get('auto_dict_undo_done')!();
        await settle();
      }],
    ];
    for (const [name, close] of closers) {
      open();
      fill({ term: `kept ${name}` });
      await close();
      expect(overlayOpen(), name).toBe(false);
      expect(input('dictionary-term-input').value, name).toBe(`kept ${name}`);
    }
    // An Escape the open form took is marked, so the page's later Escape handlers (the microphone
    // picker) leave it; with the form closed it is not.
    open();
    const taken = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true });
    document.dispatchEvent(taken);
    expect([overlayOpen(), taken.defaultPrevented]).toEqual([false, true]);
    const free = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true });
    document.dispatchEvent(free);
    expect(free.defaultPrevented).toBe(false);
    // A click inside the dialog keeps it open.
    open();
    $('.dict-form-dialog').click();
    expect(overlayOpen()).toBe(true);
    $('#dictionary-cancel-edit-btn').hidden = false;
    $('#dictionary-cancel-edit-btn').click();
    expect(overlayOpen()).toBe(false);
    expect(input('dictionary-term-input').value).toBe('');
  });

  it('drops the errors of event reloads and reports the save error when the command fails', async () => {
    program.fail.set('list_user_dictionary_entries', 'db gone');
    program.handlers.get('auto_dict_learned')!();
    await settle();
    expect(program.toasts).toEqual([]);

    program.fail.clear();
    program.fail.set('add_user_dictionary_entry', 'term must not be empty');
    $('#user-dictionary-add-btn').click();
    fill({ term: 'x' });
    await save();
    expect($('#dictionary-form-error').textContent).toBe('保存失败: term must not be empty');
    expect(program.toasts).toEqual([[TOAST_ERR, '保存失败: term must not be empty']]);
    expect(overlayOpen()).toBe(true);
    expect(input('dictionary-term-input').value).toBe('x');
    expect(input('dictionary-save-btn').disabled).toBe(false);
  });

  it('reports a reload failing after a successful change with that action error text', async () => {
    const row = program.entry({ term: 'A' });
    await view.reload();
    program.fail.set('list_user_dictionary_entries', 'list failed');

    card(row.id).querySelector<HTMLElement>('.user-dictionary-toggle-btn')!.click();
    await settle();
    expect(program.toasts.at(-1)).toEqual([TOAST_ERR, '状态更新失败: list failed']);
    expect(program.rows[0].enabled).toBe(false);

    $('#user-dictionary-add-btn').click();
    fill({ term: 'B' });
    await save();
    expect(program.toasts.slice(-2)).toEqual([
      [TOAST_OK, '✅ 词条已添加'],
      [TOAST_ERR, '保存失败: list failed'],
    ]);

    card(row.id).querySelector<HTMLElement>('.user-dictionary-delete-btn')!.click();
    await settle();
    expect(program.toasts.at(-1)).toEqual([TOAST_ERR, '删除失败: list failed']);
    expect(card(row.id).querySelector<HTMLButtonElement>('.user-dictionary-delete-btn')!.disabled).toBe(false);
  });

  it('toggles by the requested state and deletes after confirmation, even an entry already gone', async () => {
    const row = program.entry({ term: 'A' });
    await view.reload();
    program.calls = [];
    program.holdNext = true;
    card(row.id).querySelector<HTMLElement>('.user-dictionary-toggle-btn')!.click();
    await settle();
    expect(card(row.id).querySelector<HTMLButtonElement>('.user-dictionary-toggle-btn')!.disabled).toBe(true);
    program.held.shift()!();
    await settle();
    expect(program.calls[0]).toEqual({ cmd: 'set_user_dictionary_entry_enabled', args: { id: row.id, enabled: false } });
    expect(program.toasts).toEqual([[TOAST_OK, '✅ 词条已停用']]);
    card(row.id).querySelector<HTMLElement>('.user-dictionary-toggle-btn')!.click();
    await settle();
    expect(program.toasts.at(-1)).toEqual([TOAST_OK, '✅ 词条已启用']);

    program.confirmAnswer = false;
    program.calls = [];
    card(row.id).querySelector<HTMLElement>('.user-dictionary-delete-btn')!.click();
    await settle();
    expect(program.calls).toEqual([]);

    // Another window removed it already: the delete answers false and the card goes all the same.
    program.confirmAnswer = true;
    program.rows = [];
    card(row.id).querySelector<HTMLElement>('.user-dictionary-delete-btn')!.click();
    await settle();
    expect(program.commands()).toEqual(['delete_user_dictionary_entry', 'list_user_dictionary_entries']);
    expect(program.toasts.at(-1)).toEqual([TOAST_OK, '✅ 词条已删除']);
    expect(cards()).toHaveLength(0);

    program.fail.set('set_user_dictionary_entry_enabled', 'user dictionary entry not found: 9');
    const again = program.entry({ term: 'B' });
    await view.reload();
    card(again.id).querySelector<HTMLElement>('.user-dictionary-toggle-btn')!.click();
    await settle();
    expect(program.toasts.at(-1)).toEqual([TOAST_ERR, '状态更新失败: user dictionary entry not found: 9']);
    expect(card(again.id).querySelector<HTMLButtonElement>('.user-dictionary-toggle-btn')!.disabled).toBe(false);
  });
});
