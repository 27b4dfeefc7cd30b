import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { escapeHtml, html } from '../../../lib/html';
import { setLocale } from '../../../lib/i18n';
import { LocalStore } from '../../../lib/local-store';
import { MainWindowActionBridge } from './action-bridge';
import { confirmDialog } from './confirm-dialog';
import { copyText } from './copy-text';
import { AUTOSTART_KEY, ensureDefaultAutostart } from './settings-host';
import { toastsIn } from './toasts';

beforeEach(async () => {
  document.body.innerHTML = '<div id="toast-container"></div>';
  await setLocale('zh-CN');
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('html', () => {
  it('escapes the five characters of every value, and keeps nested templates as markup', () => {
    expect(escapeHtml(`<img src=x onerror=alert(1)>'"&`)).toBe('&lt;img src=x onerror=alert(1)&gt;&#39;&quot;&amp;');
    const value = `x' onmouseover='alert(1)`;
    const out = html`<a title='${value}'>${[html`<b>${'<i>'}</b>`, null, 3]}</a>`.markup;
    expect(out).toBe(`<a title='x&#39; onmouseover=&#39;alert(1)'><b>&lt;i&gt;</b>3</a>`);
    const host = document.createElement('div');
    host.innerHTML = out;
    expect(host.querySelector('a')!.getAttribute('title')).toBe(value);
    expect(host.querySelector('a')!.hasAttribute('onmouseover')).toBe(false);
  });
});

describe('toasts', () => {
  const shown = () =>
    [...document.querySelectorAll<HTMLElement>('.toast')].map((t) => [t.textContent, t.dataset.kind, t.getAttribute('role'), t.title]);

  it('keeps three, the oldest going first, and picks the kind from the code', () => {
    vi.useFakeTimers();
    const toast = toastsIn(document);
    toast('OK_1', 'one');
    toast('FEEDBACK_SEND_ERR', 'two');
    toast('err_x', 'three');
    toast('UPDATE', 'four');
    toast('DICT_OK', 'five', 'info');
    expect(shown()).toEqual([
      ['three', 'error', 'alert', 'err_x'],
      ['four', 'success', 'status', ''],
      ['five', 'info', 'status', ''],
    ]);
  });

  it('fades at 3000 ms and is gone at 3400 ms', () => {
    vi.useFakeTimers();
    toastsIn(document)('X_ERR', 'gone soon');
    vi.advanceTimersByTime(2999);
    expect(document.querySelector('.toast.is-leaving')).toBeNull();
    vi.advanceTimersByTime(1);
    expect(document.querySelector('.toast.is-leaving')).not.toBeNull();
    vi.advanceTimersByTime(399);
    expect(document.querySelector('.toast')).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(document.querySelector('.toast')).toBeNull();
  });
});

describe('confirmDialog', () => {
  const overlay = () => document.querySelector<HTMLElement>('.voxella-confirm-overlay')!;
  const escape = () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));

  it.each([
    ['confirm', () => overlay().querySelector<HTMLElement>('.confirm-ok')!.click(), true],
    ['cancel', () => overlay().querySelector<HTMLElement>('.confirm-cancel')!.click(), false],
    ['a press outside the card', () => overlay().dispatchEvent(new MouseEvent('mousedown', { bubbles: true })), false],
    ['Escape', escape, false],
  ] as const)('%s resolves once, removes its listeners and leaves Escape to the page', async (_, act, expected) => {
    const pageEscapes: boolean[] = [];
    const pageHandler = (e: KeyboardEvent) => {
      if (e.key === 'Escape') pageEscapes.push(e.defaultPrevented);
    };
    document.addEventListener('keydown', pageHandler);
    const answer = vi.fn();
    const asked = confirmDialog({ title: '', message: '删除？', confirmLabel: '删除', danger: true }).then(answer);
    expect(document.activeElement).toBe(overlay().querySelector('.confirm-cancel'));
    expect(overlay().querySelector<HTMLElement>('.confirm-title')!.hidden).toBe(true);
    expect(overlay().querySelector('.confirm-ok')!.classList.contains('btn-danger')).toBe(true);
    expect(overlay().querySelector('.confirm-cancel')!.textContent).toBe('取消');
    act();
    // Every way again: nothing more is answered.
    overlay().querySelector<HTMLElement>('.confirm-ok')!.click();
    overlay().querySelector<HTMLElement>('.confirm-cancel')!.click();
    escape();
    await asked;
    expect(answer.mock.calls).toEqual([[expected]]);
    expect(overlay().hidden).toBe(true);
    // The page's own handler saw each Escape; only the one the dialog took had its default prevented.
    expect(pageEscapes).toEqual(act === escape ? [true, false] : [false]);
    document.removeEventListener('keydown', pageHandler);
  });

  it('a press inside the card changes nothing', async () => {
    const answer = vi.fn();
    void confirmDialog({ title: '标题', message: 'm', confirmLabel: 'ok' }).then(answer);
    overlay().querySelector('.confirm-message')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    await Promise.resolve();
    expect(answer).not.toHaveBeenCalled();
    expect(overlay().querySelector('.confirm-ok')!.classList.contains('btn-primary')).toBe(true);
    overlay().querySelector<HTMLElement>('.confirm-ok')!.click();
    await vi.waitFor(() => expect(answer).toHaveBeenCalledWith(true));
  });
});

function fail(): Promise<never> {
  return Promise.reject(new Error('no'));
}
const done = (): Promise<null> => Promise.resolve(null);

describe('copyText', () => {

  it.each([
    ['the command', { send: done, clip: fail, exec: false }, true, ['command']],
    ['the clipboard after the command', { send: fail, clip: done, exec: false }, true, ['command', 'clipboard']],
    ['the text area after both', { send: fail, clip: fail, exec: true }, true, ['command', 'clipboard', 'area']],
    ['nothing', { send: fail, clip: fail, exec: false }, false, ['command', 'clipboard', 'area']],
  ] as const)('copies through %s', async (_, how, expected, tried) => {
    const steps: string[] = [];
    let areaText: string | null = null;
    const doc = document as Document & { execCommand: (c: string) => boolean };
    doc.execCommand = (c: string) => {
      steps.push('area');
      areaText = (document.querySelector('textarea') as HTMLTextAreaElement | null)?.value ?? null;
      return c === 'copy' && how.exec;
    };
    const ok = await copyText('你好', {
      send: (() => (steps.push('command'), how.send())) as never,
      clipboard: () => ({ writeText: () => (steps.push('clipboard'), how.clip()).then(() => {}) }),
      doc,
    });
    expect(ok).toBe(expected);
    expect(steps).toEqual(tried);
    if ((tried as readonly string[]).includes('area')) expect(areaText).toBe('你好');
    expect(document.querySelector('textarea')).toBeNull();
  });
});

describe('MainWindowActionBridge', () => {
  it('consumes once at install and once per event, in order, past a failing step', async () => {
    let handler: () => void = () => {};
    const answers: Array<() => Promise<string | null>> = [
      async () => 'check_update',
      async () => {
        throw new Error('the action lock is poisoned');
      },
      async () => null,
      async () => 'open_settings',
    ];
    const done: string[] = [];
    const bridge = new MainWindowActionBridge({
      send: (async () => answers.shift()!()) as never,
      subscribe: (async (_: string, h: () => void) => ((handler = h), () => {})) as never,
      openSettings: () => void done.push('settings'),
      checkUpdate: () => void done.push('update'),
    });
    await bridge.install();
    await bridge.install();
    handler();
    handler();
    handler();
    await bridge.settled();
    expect(done).toEqual(['update', 'settings']);
    expect(answers).toEqual([]);
  });

  it('a failed subscription leaves it uninstalled, to be installed again', async () => {
    let fails = true;
    const bridge = new MainWindowActionBridge({
      send: (async () => null) as never,
      subscribe: (async () => {
        if (fails) throw new Error('bridge closed');
        return () => {};
      }) as never,
      openSettings: () => {},
      checkUpdate: () => {},
    });
    await expect(bridge.install()).rejects.toThrow('bridge closed');
    expect(bridge.installed).toBe(false);
    fails = false;
    await bridge.install();
    expect(bridge.installed).toBe(true);
  });
});

describe('first-run launch at login', () => {
  function memory(initial: Record<string, string> = {}): { store: LocalStore; data: Map<string, string> } {
    const data = new Map(Object.entries(initial));
    const storage = {
      getItem: (k: string) => data.get(k) ?? null,
      setItem: (k: string, v: string) => void data.set(k, v),
    } as unknown as Storage;
    return { store: new LocalStore(() => storage), data };
  }

  it.each([
    ['empty storage before onboarding', {}, { onboarding_completed: false }, [{ enabled: true }], '1'],
    ['empty storage, no preferences read', {}, {}, [{ enabled: true }], '1'],
    ['empty storage after onboarding', {}, { onboarding_completed: true }, [], undefined],
    ['"0" stored', { [AUTOSTART_KEY]: '0' }, { onboarding_completed: false }, [], '0'],
    ['"1" stored', { [AUTOSTART_KEY]: '1' }, {}, [], '1'],
  ] as const)('%s', async (_, initial, prefs, sent, stored) => {
    const { store, data } = memory(initial);
    const calls: unknown[] = [];
    await ensureDefaultAutostart(prefs, (async (_c: string, args: unknown) => void calls.push(args)) as never, store);
    expect(calls).toEqual(sent);
    expect(data.get(AUTOSTART_KEY)).toBe(stored);
  });

  it('stores nothing on failure, logs it, and tries again at the next load', async () => {
    const { store, data } = memory();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    let calls = 0;
    const send = (async () => {
      calls += 1;
      if (calls === 1) throw new Error('command set_autostart_enabled is not built yet');
      return null;
    }) as never;
    await ensureDefaultAutostart({}, send, store);
    expect(data.has(AUTOSTART_KEY)).toBe(false);
    expect(warn.mock.calls[0][0]).toBe('[settings] ensure default autostart failed');
    await ensureDefaultAutostart({}, send, store);
    expect([calls, data.get(AUTOSTART_KEY)]).toEqual([2, '1']);
  });

  it('does nothing when the storage cannot be read', async () => {
    const send = vi.fn(async () => null);
    const broken = new LocalStore(() => {
      throw new Error('SecurityError');
    });
    await ensureDefaultAutostart({}, send as never, broken);
    expect(send).not.toHaveBeenCalled();
    expect(broken.get('x', 'fallback')).toBe('fallback');
    expect(() => broken.set('x', '1')).not.toThrow();
  });
});
