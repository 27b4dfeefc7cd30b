// The tool plaza: the two partner cards with their links to the system browser, the reward block
// on the relay card (filled from the reward state) and the coming-soon block on the pellam card.
import { html, SafeHtml } from '../../../lib/html';
import { t } from '../../../lib/i18n';
import { PELLAM_DOMAIN, PELLAM_SITE, RELAYMINT_DOMAIN, RELAYMINT_SITE } from '../../../lib/sites';
import type { Invoke } from '../account/auth-client';
import { IDS } from '../reward/reward-view';

export const RELAYMINT_CARD_ID = 'plaza-card-relaymint';
/** How long the relay card pulses after the chip brought it into view. */
export const PULSE_MS = 1600;
export const PULSE_CLASS = 'is-pulsing';
export const OPEN_FAILED_LINE = '[plaza] openUrl failed';
const LINK_SELECTOR = 'a.plaza-card-link';

// Pictures this code writes from its own constants.
const svg = (body: string, className: string, viewBox = '0 0 24 24'): SafeHtml =>
  new SafeHtml(`<svg class="${className}" viewBox="${viewBox}" aria-hidden="true" focusable="false">${body}</svg>`);
const stroke = (d: string, className: string): SafeHtml =>
  svg(`<path d="${d}" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>`, className);

const GLOBE = 'M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM3 12h18M12 3c2.5 2.5 3.8 5.5 3.8 9s-1.3 6.5-3.8 9M12 3C9.5 5.5 8.2 8.5 8.2 12s1.3 6.5 3.8 9';
const EXTERNAL = 'M14 4h6v6M20 4l-9 9M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5';
const CHECK = 'M5 12.5l4.5 4.5L19 7.5';

const RELAYMINT_ICON = svg(
  '<rect width="40" height="40" rx="10" fill="#16181d"/>' +
    '<path d="M11 14l6 6-6 6M19 14l6 6-6 6" fill="none" stroke="#fff" stroke-width="2.6" stroke-linecap="round" stroke-linejoin="round"/>' +
    '<circle cx="30" cy="20" r="4" fill="none" stroke="#fff" stroke-width="2.2"/>',
  'plaza-card-icon',
  '0 0 40 40',
);
const PELLAM_ICON = svg(
  '<defs><linearGradient id="plaza-pellam-gradient" x1="0" y1="0" x2="1" y2="1">' +
    '<stop offset="0" stop-color="#22c55e"/><stop offset="0.35" stop-color="#06b6d4"/><stop offset="0.7" stop-color="#3b82f6"/><stop offset="1" stop-color="#ec4899"/>' +
    '</linearGradient></defs><rect width="40" height="40" rx="10" fill="url(#plaza-pellam-gradient)"/>' +
    '<path d="M22.5 8L12 22h7l-2 10 11-14.5h-7.2z" fill="#fff"/>',
  'plaza-card-icon',
  '0 0 40 40',
);

interface Card {
  id?: string;
  icon: SafeHtml;
  title: string;
  descKey: string;
  domain: string;
  link: string;
  body?: SafeHtml;
  activity?: SafeHtml;
}

function rewardBlock(): SafeHtml {
  return html`<div class="plaza-activity plaza-reward">
    <div class="plaza-activity-head">
      <span class="plaza-activity-eyebrow">${t('plaza.reward.eyebrow')}</span>
      <span id="${IDS.badge}" class="plaza-activity-status" data-state="live">${t('plaza.activity.status.live')}</span>
    </div>
    <h3 id="${IDS.headline}" class="plaza-activity-title">${t('settings.community.reward', { amount: t('reward.amount') })}</h3>
    <p id="${IDS.anchor}" class="reward-anchor">${t('settings.community.anchorFallback')}</p>
    <p id="${IDS.desc}" class="reward-desc" hidden></p>
    <div id="${IDS.body}" class="reward-body"></div>
    <p id="${IDS.cacheNote}" class="reward-small-note">${t('reward.cacheNoteShort')}</p>
    <p id="reward-thinking-note" class="reward-small-note">${t('reward.thinkingNote')}</p>
  </div>`;
}

function comingSoonBlock(): SafeHtml {
  return html`<div class="plaza-activity plaza-coming-soon">
    <div class="plaza-activity-head">
      <span class="plaza-activity-eyebrow">${t('plaza.activity.eyebrow')}</span>
      <span class="plaza-activity-status" data-state="soon">${t('plaza.activity.status.soon')}</span>
    </div>
    <h3 class="plaza-activity-title">${t('plaza.activity.comingSoon')}</h3>
    <p class="plaza-activity-note">${t('plaza.activity.soonNote')}</p>
  </div>`;
}

function cards(): Card[] {
  const features = ['plaza.pellam.feature1', 'plaza.pellam.feature2', 'plaza.pellam.feature3'];
  return [
    {
      id: RELAYMINT_CARD_ID,
      icon: RELAYMINT_ICON,
      title: 'Relaymint',
      descKey: 'plaza.relaymint.desc',
      domain: RELAYMINT_DOMAIN,
      link: RELAYMINT_SITE,
      activity: rewardBlock(),
    },
    {
      icon: PELLAM_ICON,
      title: 'Pellam',
      descKey: 'plaza.pellam.desc',
      domain: PELLAM_DOMAIN,
      link: PELLAM_SITE,
      body: html`<ul class="plaza-features">${features.map((key) => html`<li>${stroke(CHECK, 'plaza-check')}<span>${t(key)}</span></li>`)}</ul>`,
      activity: comingSoonBlock(),
    },
  ];
}

function cardMarkup(card: Card): SafeHtml {
  return html`<article${card.id ? html` id="${card.id}"` : ''} class="plaza-card${card.activity ? ' is-activity' : ''}">
    ${card.icon}
    <h2 class="plaza-card-title">${card.title}</h2>
    <p class="plaza-card-desc">${t(card.descKey)}</p>
    ${card.body ?? ''}
    <div class="plaza-card-foot">
      <span class="plaza-card-domain">${stroke(GLOBE, 'plaza-glyph')}<span>${card.domain}</span></span>
      <a class="plaza-card-link" href="${card.link}" target="_blank" rel="noopener noreferrer" title="${t('plaza.openHint')}"
        ><span>${t('plaza.action.open')}</span> ${stroke(EXTERNAL, 'plaza-glyph')}</a
      >
    </div>
    <p class="plaza-card-hint">${stroke(EXTERNAL, 'plaza-glyph')}<span>${t('plaza.openHint')}</span></p>
    ${card.activity ?? ''}
  </article>`;
}

export function plazaMarkup(): SafeHtml {
  return html`<div class="plaza">
    <header class="plaza-head"><p class="plaza-desc">${t('plaza.pageDesc')}</p></header>
    <div class="plaza-grid">${cards().map(cardMarkup)}</div>
  </div>`;
}

export function mountPlaza(container: HTMLElement): void {
  container.innerHTML = plazaMarkup().markup;
}

const installed = new WeakSet<Document>();

/** Once per page: a click inside a card link opens its address outside; the page never follows it. */
export function installPlazaLinks(doc: Document, invoke: Invoke): void {
  if (installed.has(doc)) return;
  installed.add(doc);
  doc.addEventListener('click', (e) => {
    const link = (e.target as Element | null)?.closest?.(LINK_SELECTOR);
    if (!link) return;
    e.preventDefault();
    const url = link.getAttribute('href');
    if (!url) return;
    invoke('plugin:opener|open_url', { url }).catch(() => console.warn(OPEN_FAILED_LINE));
  });
}

const pulseTimers = new WeakMap<Element, ReturnType<typeof setTimeout>>();

/** Shows the plaza as its button does, then centres the relay card and pulses it. */
export function focusRelaymintCard(doc: Document, frame: (run: () => void) => void = (run) => requestAnimationFrame(run)): void {
  doc.getElementById('tab-plaza-btn')?.click();
  frame(() => {
    const card = doc.getElementById(RELAYMINT_CARD_ID);
    if (!card) return;
    card.scrollIntoView({ behavior: 'smooth', block: 'center' });
    clearTimeout(pulseTimers.get(card));
    card.classList.add(PULSE_CLASS);
    pulseTimers.set(
      card,
      setTimeout(() => card.classList.remove(PULSE_CLASS), PULSE_MS),
    );
  });
}
