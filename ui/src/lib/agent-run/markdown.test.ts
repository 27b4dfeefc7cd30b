// @vitest-environment jsdom
// DOMPurify needs a faithful HTML parser; happy-dom's lets script elements through its sanitizing pass.
import { describe, expect, it } from 'vitest';
import { isSafeLink, renderMarkdown, sanitizeHtml } from './markdown';
import type { Citation } from './state';

const cite = (n: number, over: Partial<Citation> = {}): Citation => ({
  citation_id: `c${n}`,
  url: `https://site${n}.test/p`,
  title: `T${n}`,
  source: '',
  published_at: '',
  snippet: '',
  ...over,
});

function dom(html: string): HTMLElement {
  const root = document.createElement('div');
  root.innerHTML = html;
  return root;
}

function assertInert(root: HTMLElement) {
  expect(root.querySelector('script, iframe, object, embed, svg, style')).toBeNull();
  for (const el of root.querySelectorAll('*')) {
    for (const a of el.getAttributeNames()) expect(a.startsWith('on'), `${el.tagName} ${a}`).toBe(false);
  }
  for (const el of root.querySelectorAll('[href], [src]')) {
    const url = (el.getAttribute('href') ?? el.getAttribute('src') ?? '').trim().toLowerCase();
    expect(url).toMatch(/^(https?:|mailto:)/);
  }
}

describe('link check', () => {
  it.each([
    ['https://a.test/x', true],
    ['HTTP://a.test', true],
    ['mailto:me@a.test', true],
    ['  https://a.test  ', true],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['data:text/html,hi', false],
    ['https://a.test/a%20b', false],
    ['https://a.test/%0aX', false],
    ['https://a.test/\u0085', false],
    ['//a.test', false],
  ])('%j → %s', (url, ok) => {
    expect(isSafeLink(url)).toBe(ok);
  });
});

describe('answer Markdown', () => {
  it('renders hostile input inert, showing raw HTML as text', () => {
    const md = [
      '<script>alert(1)</script>',
      '<img src=x onerror=alert(1)>',
      '[x](javascript:alert(1)) [y](file:///etc/passwd) [z](data:text/html,hi)',
      '![i](javascript:alert(1))',
      '<a href="javascript:alert(1)">a</a>',
      'see [1]',
    ].join('\n\n');
    const root = dom(renderMarkdown(md, [cite(1, { url: 'javascript:alert(1)', title: 'say "hi"' })]));
    assertInert(root);
    expect(root.textContent).toContain('<script>alert(1)</script>');
    expect(root.textContent).toContain('<img src=x onerror=alert(1)>');
    expect(root.textContent).toContain('[x](javascript:alert(1))');
    const marker = root.querySelector('span.cite')!;
    expect(marker.textContent).toBe('[1]');
    expect(marker.getAttribute('title')).toBe('say "hi" — javascript:alert(1)');
  });

  it('links web targets into a new window without opener or referrer; tables scroll; GFM extras on, others off', () => {
    const md = 'go [there](https://a.test/x "t") [sp](<https://a.test/a b>) [m](mailto:me@a.test)\nnext line https://b.test -- "q"\n\n| a | b |\n|---|--:|\n| 1 | 2 |\n\n~~gone~~';
    const root = dom(renderMarkdown(md));
    const links = root.querySelectorAll('a');
    expect([...links].map((a) => a.getAttribute('href'))).toEqual(['https://a.test/x', 'mailto:me@a.test']);
    expect(links[0].getAttribute('target')).toBe('_blank');
    expect(links[0].getAttribute('rel')).toBe('noopener noreferrer');
    expect(root.querySelector('p')!.innerHTML).not.toContain('<br');
    expect(root.textContent).toContain('-- "q"');
    expect(root.querySelector('div.md-table-wrap > table td')).not.toBeNull();
    expect(root.querySelector('s')?.textContent).toBe('gone');
  });

  it('turns [n] into its citation: a titled link, a titled marker, or plain text', () => {
    const root = dom(renderMarkdown('a [2] b [3] c `[1]` [see [1]](https://x.test)', [cite(1), cite(2)]));
    const cites = root.querySelectorAll('a.cite');
    expect(cites.length).toBe(1);
    expect(cites[0].getAttribute('href')).toBe('https://site2.test/p');
    expect(cites[0].getAttribute('title')).toBe('T2 — https://site2.test/p');
    expect(cites[0].textContent).toBe('[2]');
    expect(root.textContent).toContain('[3]');
    expect(root.querySelector('code')!.textContent).toBe('[1]');
    // No link inside a link.
    expect(root.querySelectorAll('a a').length).toBe(0);
  });
});

describe('the sanitizer behind the renderer', () => {
  it('keeps the renderer\'s elements and drops everything else', () => {
    const root = dom(
      sanitizeHtml(
        '<p class="x" onclick="alert(1)">p</p><script>alert(1)</script><img src="x" onerror="alert(1)">' +
          '<svg onload="alert(1)"></svg><a href="javascript:alert(1)">j</a><a href="data:text/html,x">d</a>' +
          '<iframe src="https://a.test"></iframe><a href="https://a.test" target="_blank" rel="noopener noreferrer">ok</a>',
      ),
    );
    assertInert(root);
    expect(root.querySelector('p.x')?.textContent).toBe('p');
    expect(root.querySelector('a[href="https://a.test"][target="_blank"]')?.textContent).toBe('ok');
  });
});
