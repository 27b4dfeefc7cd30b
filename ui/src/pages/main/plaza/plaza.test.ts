// The test DOM follows a link while its click still bubbles towards the document's handler
// (a browser waits for the whole dispatch): it opens no new page here, so nothing goes out.
// @vitest-environment happy-dom
// @vitest-environment-options { "settings": { "navigation": { "disableChildPageNavigation": true } } }
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { t } from '../../../lib/i18n';
import { focusRelaymintCard, installPlazaLinks, mountPlaza, OPEN_FAILED_LINE, plazaMarkup, PULSE_CLASS } from './plaza';

const texts = (root: ParentNode, selector: string) => [...root.querySelectorAll(selector)].map((e) => e.textContent?.trim());

beforeEach(() => {
  document.body.innerHTML = '<button id="tab-plaza-btn"></button><section id="tab-plaza"></section>';
  mountPlaza(document.getElementById('tab-plaza')!);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('the plaza page', () => {
  it('has the header and the two cards in order, each linking outside without referrer or opener', () => {
    expect(texts(document, '.plaza-head p')).toEqual([t('plaza.pageDesc')]);
    const cards = [...document.querySelectorAll<HTMLElement>('.plaza-card')];
    expect(cards.map((c) => [c.id, c.querySelector('.plaza-card-title')?.textContent, c.classList.contains('is-activity')])).toEqual([
      ['plaza-card-relaymint', 'Relaymint', true],
      ['', 'Pellam', true],
    ]);
    expect(cards.map((c) => c.querySelector('.plaza-card-desc')?.textContent)).toEqual([t('plaza.relaymint.desc'), t('plaza.pellam.desc')]);
    expect(cards.map((c) => c.querySelector('.plaza-card-domain')?.textContent?.trim())).toEqual(['relaymint.com', 'pellam.com']);
    for (const [card, href] of [
      [cards[0], 'https://relaymint.com'],
      [cards[1], 'https://pellam.com'],
    ] as const) {
      const link = card.querySelector('a.plaza-card-link')!;
      expect([link.getAttribute('href'), link.getAttribute('target'), link.getAttribute('rel'), link.getAttribute('title')]).toEqual([
        href,
        '_blank',
        'noopener noreferrer',
        t('plaza.openHint'),
      ]);
      expect(link.textContent?.trim()).toBe(t('plaza.action.open'));
      expect(texts(card, '.plaza-card-hint')).toEqual([t('plaza.openHint')]);
    }
    expect(texts(cards[1], '.plaza-features li')).toEqual([t('plaza.pellam.feature1'), t('plaza.pellam.feature2'), t('plaza.pellam.feature3')]);
  });

  it('puts the reward block on the relay card and the coming-soon block on the pellam card', () => {
    const [relay, pellam] = document.querySelectorAll('.plaza-card');
    for (const id of ['plaza-reward-status', 'plaza-reward-headline', 'reward-card-anchor', 'reward-card-desc', 'reward-card-body', 'reward-cache-note', 'reward-thinking-note']) {
      expect(relay.querySelector(`#${id}`), id).not.toBeNull();
    }
    expect([relay.querySelector('#plaza-reward-status')?.textContent, (relay.querySelector('#plaza-reward-status') as HTMLElement).dataset.state]).toEqual([
      t('plaza.activity.status.live'),
      'live',
    ]);
    expect(texts(relay, '#reward-cache-note, #reward-thinking-note')).toEqual([t('reward.cacheNoteShort'), t('reward.thinkingNote')]);
    expect(texts(pellam, '.plaza-coming-soon .plaza-activity-eyebrow, .plaza-coming-soon .plaza-activity-status, .plaza-coming-soon h3, .plaza-coming-soon p')).toEqual([
      t('plaza.activity.eyebrow'),
      t('plaza.activity.status.soon'),
      t('plaza.activity.comingSoon'),
      t('plaza.activity.soonNote'),
    ]);
  });
});

describe('opening a card link', () => {
  // The handler is installed once per document: each case draws the plaza into a fresh one.
  let doc: Document;
  beforeEach(() => {
    doc = document.implementation.createHTMLDocument('plaza');
    doc.body.innerHTML = plazaMarkup().markup;
  });
  const click = (el: Element) => {
    const event = new MouseEvent('click', { bubbles: true, cancelable: true });
    el.dispatchEvent(event);
    return event.defaultPrevented;
  };

  it('a click on the link text, its glyph or the link itself opens the site once and the page stays', async () => {
    const invoke = vi.fn(async () => null);
    installPlazaLinks(doc, invoke as never);
    installPlazaLinks(doc, invoke as never);
    const link = doc.querySelector('#plaza-card-relaymint a.plaza-card-link')!;
    const targets = [link.querySelector('span')!, link.querySelector('svg path')!, link];
    expect(targets.map(click)).toEqual([true, true, true]);
    expect(invoke.mock.calls).toEqual(Array(3).fill(['plugin:opener|open_url', { url: 'https://relaymint.com' }]));
  });

  it('a click elsewhere on a card opens nothing', () => {
    const invoke = vi.fn(async () => null);
    installPlazaLinks(doc, invoke as never);
    for (const el of doc.querySelectorAll('.plaza-card-title, .plaza-card-desc, .plaza-card-domain, .plaza-card-hint, .plaza-card-foot, #reward-card-body')) {
      expect(click(el)).toBe(false);
    }
    expect(invoke).not.toHaveBeenCalled();
  });

  it('a refused open is logged and nothing else happens', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    installPlazaLinks(doc, (async () => Promise.reject(new Error('Not allowed to open url https://pellam.com'))) as never);
    click(doc.querySelectorAll('a.plaza-card-link')[1]);
    await vi.waitFor(() => expect(warn.mock.calls).toEqual([[OPEN_FAILED_LINE]]));
    expect(doc.querySelector('.toast')).toBeNull();
  });
});

describe('jumping to the relay card', () => {
  it('shows the plaza as its button does, then centres the card next frame and pulses it for 1600 ms', () => {
    vi.useFakeTimers();
    const shown = vi.fn();
    document.getElementById('tab-plaza-btn')!.addEventListener('click', shown);
    const card = document.getElementById('plaza-card-relaymint')!;
    const scroll = vi.fn();
    card.scrollIntoView = scroll;
    const frames: Array<() => void> = [];
    focusRelaymintCard(document, (run) => frames.push(run));
    expect(shown).toHaveBeenCalledTimes(1);
    expect(scroll).not.toHaveBeenCalled();
    frames.forEach((run) => run());
    expect(scroll.mock.calls).toEqual([[{ behavior: 'smooth', block: 'center' }]]);
    expect(card.classList.contains(PULSE_CLASS)).toBe(true);
    vi.advanceTimersByTime(1599);
    expect(card.classList.contains(PULSE_CLASS)).toBe(true);
    vi.advanceTimersByTime(1);
    expect(card.classList.contains(PULSE_CLASS)).toBe(false);
  });
});
