// The answer as the card draws it: at most MAX_RENDERED_ANSWER_CHARS of it, in top-level blocks
// whose rendering is kept, so while deltas stream only the block still growing is rendered again.

import { renderMarkdownNodes } from './markdown';
import type { Citation } from './state';

/** The most of an answer the card renders (256 KiB, counted in UTF-16 code units); Copy gives all. */
export const MAX_RENDERED_ANSWER_CHARS = 256 * 1024;

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
// A line that may continue the block before a blank line: indented, a list item or a quote.
const CONTINUES = /^(?:\s|[-*+](?:\s|$)|\d{1,9}[.)](?:\s|$)|>)/;
// A link reference definition is shared by the whole text: such a text is rendered whole.
const REFERENCE = /^ {0,3}\[[^\]]+\]:/m;

/**
 * Top-level blocks of Markdown, joined back they give the text: a block ends at a blank line
 * outside fenced code when the next line starts a new block (not indented, not a list item, not
 * a quote), so no block rendered alone reads differently from the whole.
 */
export function splitBlocks(source: string): string[] {
  if (REFERENCE.test(source)) return [source];
  const lines = source.split('\n');
  const blocks: string[] = [];
  let current: string[] = [];
  let fence: string | null = null;
  let blankBefore = false;
  for (const line of lines) {
    const opened = FENCE.exec(line);
    if (fence === null && blankBefore && line.trim() !== '' && !CONTINUES.test(line) && current.length > 0) {
      blocks.push(current.join('\n'));
      current = [];
    }
    current.push(line);
    if (fence !== null) {
      if (opened && opened[1][0] === fence[0] && opened[1].length >= fence.length && line.trim() === opened[1]) fence = null;
    } else if (opened) {
      fence = opened[1];
    }
    blankBefore = fence === null && line.trim() === '';
  }
  blocks.push(current.join('\n'));
  // Every block but the last ends where a line break was cut away.
  return blocks.map((b, i) => (i < blocks.length - 1 ? `${b}\n` : b));
}

/** The first `limit` code units of `text`, never ending inside a surrogate pair. */
export function capText(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const code = text.charCodeAt(limit - 1);
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? limit - 1 : limit);
}

/**
 * Makes `nodes` the children of `parent`, leaving those already there, in that order, where
 * they are: a node taken out and put back loses its layout, and a long answer laid out again
 * each frame costs the frame.
 */
export function keepChildren(parent: Node, nodes: readonly Node[]): void {
  const wanted = new Set(nodes);
  for (const child of [...parent.childNodes]) if (!wanted.has(child)) parent.removeChild(child);
  let at = parent.firstChild;
  for (const n of nodes) {
    if (n === at) at = at.nextSibling;
    else parent.insertBefore(n, at);
  }
}

function citationsKey(citations: readonly Citation[]): string {
  return JSON.stringify(citations.map((c) => [c.url, c.title]));
}

/**
 * Renders Markdown block by block, keeping each finished block's nodes for the next frame, and
 * in place in the element it renders into. A block's rendering depends only on its text and the
 * citations, which are its key; the same text twice has a rendering per occurrence.
 */
export class BlockRenderer {
  private cache = new Map<string, Node[][]>();
  private citationsSeen = '';

  render(source: string, citations: readonly Citation[], into: HTMLElement): void {
    const key = citationsKey(citations);
    if (key !== this.citationsSeen) {
      this.cache.clear();
      this.citationsSeen = key;
    }
    const blocks = splitBlocks(source);
    const next = new Map<string, Node[][]>();
    const nodes: Node[] = [];
    blocks.forEach((block, i) => {
      const last = i === blocks.length - 1;
      const occurrences = next.get(block) ?? [];
      let rendered = this.cache.get(block)?.[occurrences.length];
      if (!rendered || rendered.length === 0) {
        // Another occurrence of the same text is copied rather than rendered again.
        const twin = occurrences[0] ?? this.cache.get(block)?.[0];
        rendered = twin && twin.length > 0 ? twin.map((n) => n.cloneNode(true)) : [...renderMarkdownNodes(block, citations).childNodes];
      }
      // The block still growing is not kept: its text changes with the next delta.
      if (!last) {
        occurrences.push(rendered);
        next.set(block, occurrences);
      }
      nodes.push(...rendered);
    });
    this.cache = next;
    keepChildren(into, nodes);
  }
}
