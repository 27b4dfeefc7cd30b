import { describe, expect, it, vi } from 'vitest';

vi.mock('../lib/ipc', () => ({
  isInsideProgram: () => true,
  Channel: class {},
  invoke: vi.fn(async () => null),
  listen: vi.fn(async () => () => {}),
  emit: vi.fn(async () => {}),
  emitTo: vi.fn(async () => {}),
}));

import { browserKeysOff, openLinksOutside, swallowBrowserKeys } from './common';

// Which clicks the opener takes from the page: one window, one listener, a table of links.
describe('openLinksOutside', () => {
  const send = vi.fn(async () => null);
  openLinksOutside(window, send as never);

  const cases: Array<{ name: string; href: string; target?: string; init?: MouseEventInit; handled?: boolean; sent: boolean }> = [
    { name: 'Ctrl+click on an http link', href: 'http://example.invalid/a', init: { ctrlKey: true }, sent: true },
    { name: 'Shift+click on an https link', href: 'https://example.invalid/b', init: { shiftKey: true }, sent: true },
    { name: 'a "_blank" mailto link', href: 'mailto:someone@example.invalid', target: '_blank', sent: true },
    { name: 'a "_blank" tel link', href: 'tel:+100', target: '_blank', sent: true },
    { name: 'a "_self" link without modifiers', href: 'https://example.invalid/c', target: '_self', sent: false },
    { name: 'a link the page handled', href: 'https://example.invalid/d', target: '_blank', handled: true, sent: false },
    { name: 'Alt+click', href: 'https://example.invalid/e', target: '_blank', init: { altKey: true }, sent: false },
    { name: 'Meta+click', href: 'https://example.invalid/f', target: '_blank', init: { metaKey: true }, sent: false },
    { name: 'the middle button', href: 'https://example.invalid/g', target: '_blank', init: { button: 1 }, sent: false },
    { name: 'another scheme', href: 'ftp://example.invalid/h', target: '_blank', sent: false },
  ];

  it.each(cases)('$name', ({ href, target, init, handled, sent }) => {
    send.mockClear();
    const a = document.createElement('a');
    a.href = href;
    if (target) a.target = target;
    if (handled) a.addEventListener('click', (e) => e.preventDefault());
    const inner = document.createElement('span');
    a.append(inner);
    document.body.append(a);
    const event = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...init });
    inner.dispatchEvent(event);
    a.remove();
    if (sent) {
      expect(send).toHaveBeenCalledTimes(1);
      expect(send).toHaveBeenCalledWith('plugin:opener|open_url', { url: a.href });
      expect(event.defaultPrevented).toBe(true);
    } else {
      expect(send).not.toHaveBeenCalled();
    }
  });
});

// Which keys the page keeps from the browser once the webview's own keys are off.
describe('swallowBrowserKeys', () => {
  const frame = document.implementation.createHTMLDocument('keys');
  const target = frame.defaultView ?? window;
  swallowBrowserKeys(target);

  const cases: Array<{ name: string; init: KeyboardEventInit; swallowed: boolean }> = [
    { name: 'F5', init: { key: 'F5' }, swallowed: true },
    { name: 'Ctrl+R', init: { key: 'r', ctrlKey: true }, swallowed: true },
    { name: 'Ctrl+Shift+R', init: { key: 'R', ctrlKey: true, shiftKey: true }, swallowed: true },
    { name: 'Ctrl+F', init: { key: 'f', ctrlKey: true }, swallowed: true },
    { name: 'Ctrl+P', init: { key: 'p', ctrlKey: true }, swallowed: true },
    { name: 'F12', init: { key: 'F12' }, swallowed: true },
    { name: 'Ctrl+Shift+I', init: { key: 'I', ctrlKey: true, shiftKey: true }, swallowed: true },
    { name: 'plain r', init: { key: 'r' }, swallowed: false },
    { name: 'Ctrl+C', init: { key: 'c', ctrlKey: true }, swallowed: false },
    { name: 'Ctrl+V', init: { key: 'v', ctrlKey: true }, swallowed: false },
    { name: 'Ctrl+Alt+R', init: { key: 'r', ctrlKey: true, altKey: true }, swallowed: false },
    { name: 'Enter', init: { key: 'Enter' }, swallowed: false },
  ];

  it.each(cases)('$name', ({ init, swallowed }) => {
    let pageSaw = false;
    const seen = () => {
      pageSaw = true;
    };
    target.addEventListener('keydown', seen);
    const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(event);
    target.removeEventListener('keydown', seen);
    expect(event.defaultPrevented).toBe(swallowed);
    expect(pageSaw).toBe(true);  // the page's own handlers still hear the key
  });

  it('is switched on only by the mark the program puts in the head', () => {
    const marked = document.implementation.createHTMLDocument('marked');
    expect(browserKeysOff(marked)).toBe(false);
    const meta = marked.createElement('meta');
    meta.name = 'voxella-browser-keys';
    meta.content = 'off';
    marked.head.append(meta);
    expect(browserKeysOff(marked)).toBe(true);
  });
});
