// Answers and offers from the agent service, Markdown turned into safe markup: no raw HTML, links
// only to the web and to mail, citation markers as links built from tokens, and the result passed
// through an allow-list sanitizer before it reaches the page.

import DOMPurify from 'dompurify';
import MarkdownIt from 'markdown-it';
import type StateCore from 'markdown-it/lib/rules_core/state_core.mjs';
import type Token from 'markdown-it/lib/token.mjs';
import type { Citation } from './state';

const LINK_SCHEME = /^(?:https?:|mailto:)/i;
// White space and C0/C1 control characters; none of them belongs in a link we make.
const LINK_UNSAFE = /[\s\u0000-\u001f\u007f-\u009f]/;

/** True when a link target may become a link: http:, https: or mailto:, nothing hidden in it. */
export function isSafeLink(target: string): boolean {
  let decoded = target;
  try {
    decoded = decodeURIComponent(target);
  } catch {
    // A broken escape is checked as written.
  }
  const t = decoded.trim();
  return LINK_SCHEME.test(t) && !LINK_UNSAFE.test(t);
}

/** The citation's URL when a link may go there, else null. */
export function usableCitationUrl(c: Citation | undefined): string | null {
  if (!c) return null;
  const url = c.url.trim();
  return url !== '' && isSafeLink(url) ? url : null;
}

const MARKER = /\[(\d+)\]/g;

// Splits text tokens at "[n]" markers that name a citation; text inside links is left alone.
function citationRule(state: StateCore): void {
  const citations = (state.env as { citations?: readonly Citation[] }).citations ?? [];
  if (citations.length === 0) return;
  for (const block of state.tokens) {
    if (block.type !== 'inline' || !block.children) continue;
    const out: Token[] = [];
    let inLink = 0;
    for (const tok of block.children) {
      if (tok.type === 'link_open') inLink++;
      if (tok.type === 'link_close') inLink--;
      if (tok.type !== 'text' || inLink > 0 || !tok.content.includes('[')) {
        out.push(tok);
        continue;
      }
      let last = 0;
      const text = tok.content;
      const pushText = (s: string) => {
        if (s === '') return;
        const t = new state.Token('text', '', 0);
        t.content = s;
        out.push(t);
      };
      for (const m of text.matchAll(MARKER)) {
        const c = citations[Number(m[1]) - 1];
        if (!c) continue;
        pushText(text.slice(last, m.index));
        last = m.index + m[0].length;
        const title = c.url ? `${c.title} — ${c.url}` : c.title;
        const url = usableCitationUrl(c);
        if (url) {
          const open = new state.Token('link_open', 'a', 1);
          open.attrs = [['href', url], ['title', title], ['class', 'cite']];
          out.push(open);
          pushText(m[0]);
          out.push(new state.Token('link_close', 'a', -1));
        } else {
          const marker = new state.Token('cite_marker', 'span', 0);
          marker.content = m[0];
          marker.attrs = [['title', title]];
          out.push(marker);
        }
      }
      pushText(text.slice(last));
    }
    block.children = out;
  }
}

function createMarkdown(): MarkdownIt {
  const md = new MarkdownIt('default', { html: false, linkify: false, typographer: false, breaks: false });
  md.validateLink = isSafeLink;
  md.core.ruler.push('citation_markers', citationRule);
  const rules = md.renderer.rules;
  const defaultLinkOpen = rules.link_open ?? ((tokens, idx, options, _env, self) => self.renderToken(tokens, idx, options));
  rules.link_open = (tokens, idx, options, env, self) => {
    tokens[idx].attrSet('target', '_blank');
    tokens[idx].attrSet('rel', 'noopener noreferrer');
    return defaultLinkOpen(tokens, idx, options, env, self);
  };
  rules.cite_marker = (tokens, idx) => {
    const tok = tokens[idx];
    const title = md.utils.escapeHtml(tok.attrGet('title') ?? '');
    return `<span class="cite" title="${title}">${md.utils.escapeHtml(tok.content)}</span>`;
  };
  rules.table_open = () => '<div class="md-table-wrap"><table>\n';
  rules.table_close = () => '</table></div>\n';
  return md;
}

let shared: MarkdownIt | null = null;
function markdown(): MarkdownIt {
  shared ??= createMarkdown();
  return shared;
}

/** markdown-it's own output, before sanitizing; exposed for the comparison bench. */
export function markdownToHtml(source: string, citations: readonly Citation[] = []): string {
  return markdown().render(source, { citations });
}

// What the renderer above emits, and nothing more.
const SANITIZE = {
  ALLOWED_TAGS: [
    'p', 'br', 'hr', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'strong', 'em', 's', 'code', 'pre', 'blockquote',
    'ul', 'ol', 'li', 'a', 'img', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'div', 'span',
  ],
  ALLOWED_ATTR: ['href', 'title', 'target', 'rel', 'src', 'alt', 'class', 'style', 'start'],
  // Only href and src are URLs; the strict scheme list would otherwise also strike target="_blank".
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:)/i,
  ADD_URI_SAFE_ATTR: ['title', 'target', 'rel', 'alt', 'class', 'style', 'start'],
  ALLOW_DATA_ATTR: false,
  RETURN_TRUSTED_TYPE: false,
} as const;

function sanitizeOptions() {
  return {
    ...SANITIZE,
    ALLOWED_TAGS: [...SANITIZE.ALLOWED_TAGS],
    ALLOWED_ATTR: [...SANITIZE.ALLOWED_ATTR],
    ADD_URI_SAFE_ATTR: [...SANITIZE.ADD_URI_SAFE_ATTR],
  };
}

/** Markup cut down to what the Markdown renderer may emit. */
export function sanitizeHtml(html: string): string {
  return DOMPurify.sanitize(html, sanitizeOptions()) as string;
}

/** Markdown as sanitized markup. */
export function renderMarkdown(source: string, citations: readonly Citation[] = []): string {
  return sanitizeHtml(markdownToHtml(source, citations));
}

/** Markdown as sanitized nodes: the sanitizer's own parse is inserted, with no second one. */
export function renderMarkdownNodes(source: string, citations: readonly Citation[] = []): DocumentFragment {
  return DOMPurify.sanitize(markdownToHtml(source, citations), { ...sanitizeOptions(), RETURN_DOM_FRAGMENT: true }) as DocumentFragment;
}
