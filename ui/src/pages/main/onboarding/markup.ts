// The dictation demo's before text marks its edits inline: "[[-gone]]", "[[+added]]" and
// "[[~old|new]]". Each mark becomes a span the phases animate; everything else, a mark that does
// not close or has no "|" included, is plain text and is escaped.
import { escapeHtml, SafeHtml } from '../../../lib/html';

const OPEN = '[[';
const CLOSE = ']]';

function mark(kind: string, body: string): string | null {
  if (kind === '-') return `<span class="ob-mark ob-drop">${escapeHtml(body)}</span>`;
  if (kind === '+') return `<span class="ob-mark ob-add">${escapeHtml(body)}</span>`;
  if (kind !== '~') return null;
  const bar = body.indexOf('|');
  if (bar < 0) return null;
  return (
    `<span class="ob-mark ob-swap"><span class="ob-old">${escapeHtml(body.slice(0, bar))}</span>` +
    `<span class="ob-new">${escapeHtml(body.slice(bar + 1))}</span></span>`
  );
}

/** The marked text as markup: one span per mark, the rest escaped. */
export function demoMarkup(text: string): SafeHtml {
  let out = '';
  let plain = 0;
  let at = text.indexOf(OPEN);
  while (at >= 0) {
    const end = text.indexOf(CLOSE, at + OPEN.length + 1);
    const span = end < 0 ? null : mark(text.charAt(at + OPEN.length), text.slice(at + OPEN.length + 1, end));
    if (span === null) {
      at = text.indexOf(OPEN, at + 1);
      continue;
    }
    out += escapeHtml(text.slice(plain, at)) + span;
    plain = end + CLOSE.length;
    at = text.indexOf(OPEN, plain);
  }
  return new SafeHtml(out + escapeHtml(text.slice(plain)));
}
