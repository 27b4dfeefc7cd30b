import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The result card against a program that records every command and lets the test push events.
const program = vi.hoisted(() => ({
  calls: [] as Array<{ cmd: string; args?: unknown }>,
  emitted: [] as string[],
  failing: new Set<string>(),
  handlers: new Map<string, (e: { payload: unknown }) => void>(),
}));

vi.mock('../lib/ipc', () => ({
  isInsideProgram: () => true,
  Channel: class {},
  invoke: vi.fn(async (cmd: string, args?: unknown) => {
    program.calls.push({ cmd, args });
    if (program.failing.has(cmd)) throw new Error(`${cmd} refused`);
    if (cmd === 'get_preferences') return { locale: 'en-US' };
    if (cmd === 'get_floating_work_area') return { x: 0, y: 0, width: 1920, height: 1040, scale: 1, physical: true };
    return null;
  }),
  listen: vi.fn(async (event: string, handler: (e: { payload: unknown }) => void) => {
    program.handlers.set(event, handler);
    return () => program.handlers.delete(event);
  }),
  emit: vi.fn(async (event: string) => {
    program.emitted.push(event);
  }),
  emitTo: vi.fn(),
}));

const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};
const names = () => program.calls.map((c) => c.cmd).filter((c) => c !== 'get_preferences' && !c.startsWith('plugin:'));
const fire = async (event: string, payload: unknown) => {
  program.handlers.get(event)!({ payload });
  await settle();
};
const text = (selector: string) => document.querySelector(selector)?.textContent ?? null;
const click = async (selector: string) => {
  (document.querySelector(selector) as HTMLElement).click();
  await settle();
};

const plain = { kind: 'text', trace_id: 't1', text: 'hello', provider: 'long_text', press_type: 'short', task_id: null, context_source: null, can_replace_selection: false };

async function load(): Promise<void> {
  vi.resetModules();
  await import('./result-card');
  await settle();
}

beforeEach(() => {
  vi.useFakeTimers();
  program.calls = [];
  program.emitted = [];
  program.failing.clear();
  program.handlers.clear();
  document.body.innerHTML = '<div id="app"></div>';
});
afterEach(async () => {
  // Each load adds document listeners: close this test's card so it ignores the next tests' keys.
  document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
  await settle();
  vi.useRealTimers();
});

describe('result card page', () => {
  it('listens first, then reports ready; a failed report becomes the page event', async () => {
    await load();
    expect([...program.handlers.keys()]).toEqual(expect.arrayContaining(['result_card_show', 'result_card_hide', 'waiting_insert_changed', 'result_card_insert_failed', 'locale_changed']));
    expect(names()).toEqual(['notify_result_card_ready']);
    expect(program.emitted).toEqual([]);

    program.calls = [];
    program.failing.add('notify_result_card_ready');
    await load();
    expect(program.emitted).toEqual(['result_card_ready']);
  });

  it('shows the text literally, with provider, context tag and the read mark', async () => {
    await load();
    await fire('result_card_show', { ...plain, text: '<img src=x onerror=alert(1)>', task_id: 'task-1', context_source: 'Selected text' });
    expect(text('.result-text')).toBe('<img src=x onerror=alert(1)>');
    expect(document.querySelector('img')).toBeNull();
    expect(text('.result-provider')).toContain('long_text');
    expect(text('.result-context')).toBe('Selected text');
    expect(program.calls).toContainEqual({ cmd: 'mark_help_me_do_task_read', args: { taskId: 'task-1' } });
    expect(program.calls.map((c) => c.cmd)).toContain('plugin:window|show');
    // Bottom right of the 1920 × 1040 work area, 24 px from the edge and 120 px from the bottom.
    expect(program.calls).toContainEqual({
      cmd: 'plugin:window|set_position',
      args: { label: 'result-card', value: { Physical: { x: 1496, y: 600 } } },
    });
  });

  it('shows the long-organize body with its sections, the compact bubble, and nothing for a blank text', async () => {
    await load();
    await fire('result_card_show', { ...plain, kind: 'long_organize', text: 'full', task_id: 'task-9', result_card: { card_kind: 'long_organize', body: 'The body', outline: ['o1'], action_items: ['a1'], risks: [], next_steps: ['n1'] } });
    expect(text('.result-text')).toBe('The body');
    expect(document.querySelectorAll('.result-section')).toHaveLength(3);
    expect(document.querySelectorAll('.result-section ol')).toHaveLength(1);
    expect(document.querySelector('.result-card')!.getAttribute('data-layout')).toBe('full');
    expect(names().filter((c) => c === 'mark_help_me_do_task_read')).toEqual([]);

    await fire('result_card_show', { ...plain, provider: 'inject_fallback', layout: 'compact' });
    expect(document.querySelector('.result-card')!.getAttribute('data-layout')).toBe('compact');
    expect(document.querySelectorAll('.result-section')).toHaveLength(0);

    await fire('result_card_show', { ...plain, text: '  \n ' });
    expect(text('.result-text')).toBe('hello');
    expect(names().filter((c) => c === 'mark_help_me_do_task_read')).toEqual([]);
  });

  it('reads a long card as a document: the numbered outline, the body, then only the lists it has', async () => {
    await load();
    const shape = () =>
      [...document.querySelector('.result-body')!.children].map((node) => {
        if (node.matches('.result-text')) return `body:${node.textContent}`;
        const list = node.querySelector('ol, ul')!;
        return `${node.querySelector('h3')!.textContent}:${list.tagName.toLowerCase()}:${[...list.children].map((li) => li.textContent).join('|')}`;
      });
    await fire('result_card_show', { ...plain, kind: 'long_organize', result_card: { card_kind: 'long_organize', body: 'The body', outline: ['一', ' ', '二', '三'], risks: [], next_steps: ['n1', ''] } });
    expect(shape()).toEqual(['Outline:ol:一|二|三', 'body:The body', 'Next steps:ul:n1']);

    await fire('result_card_show', { ...plain, kind: 'long_organize', result_card: { card_kind: 'long_organize', body: 'B', outline: ['o'], action_items: ['a'], risks: ['r'], next_steps: ['n'] } });
    expect(shape()).toEqual(['Outline:ol:o', 'body:B', 'Action items:ul:a', 'Risks:ul:r', 'Next steps:ul:n']);

    // A plain text result has no sections, whatever card it may carry.
    await fire('result_card_show', { ...plain, result_card: { card_kind: 'long_organize', body: 'B', outline: ['o'] } });
    expect(shape()).toEqual(['body:hello']);
  });

  it('Insert resumes; Copy copies then dismisses, and the dismissal does not close the card', async () => {
    await load();
    await fire('result_card_show', plain);
    await click('.result-insert');
    await click('.result-copy');
    expect(names()).toEqual(['notify_result_card_ready', 'get_floating_work_area', 'resume_insert', 'copy_text_to_clipboard', 'dismiss_pending_insert']);
    expect(program.calls).toContainEqual({ cmd: 'copy_text_to_clipboard', args: { text: 'hello' } });
    await fire('waiting_insert_changed', { has_pending: false, text_chars: null, display_surface: 'feedback_card' });
    expect(document.querySelector('.result-card')).not.toBeNull();
    expect(names()).not.toContain('notify_result_card_closed');

    // A failed copy shows its status and dismisses nothing.
    program.failing.add('copy_text_to_clipboard');
    program.calls = [];
    await click('.result-copy');
    expect(names()).toEqual(['copy_text_to_clipboard']);
    expect(text('.result-status')).toBe('Copy failed, please try again');
  });

  it('closes by button, Escape, a click outside the bubble, idle time and a consumed text', async () => {
    await load();
    const closes = () => names().filter((c) => c === 'notify_result_card_closed').length;

    await fire('result_card_show', plain);
    await click('.result-close');
    expect(closes()).toBe(1);
    expect(document.querySelector('.result-card')).toBeNull();

    await fire('result_card_show', plain);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await settle();
    expect(closes()).toBe(2);

    await fire('result_card_show', { ...plain, layout: 'compact' });
    document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    await settle();
    expect(closes()).toBe(3);

    await fire('result_card_show', plain);
    await vi.advanceTimersByTimeAsync(89_999);
    expect(closes()).toBe(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(closes()).toBe(4);

    await fire('result_card_show', plain);
    await fire('waiting_insert_changed', { has_pending: false, text_chars: null, display_surface: 'feedback_card' });
    expect(closes()).toBe(5);

    // A failed notice becomes the page event.
    program.failing.add('notify_result_card_closed');
    await fire('result_card_show', plain);
    await click('.result-close');
    expect(program.emitted).toContain('result_card_closed');
  });

  it('an insert failure shows the copied status and closes 1.5 s later', async () => {
    await load();
    await fire('result_card_show', plain);
    await fire('result_card_insert_failed', { text_chars: 5 });
    expect(text('.result-status')).toBe("Couldn't find an input position; content copied");
    await vi.advanceTimersByTimeAsync(1_499);
    expect(names()).not.toContain('notify_result_card_closed');
    await vi.advanceTimersByTimeAsync(1);
    expect(names()).toContain('notify_result_card_closed');
  });
});
