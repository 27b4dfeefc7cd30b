// What the reward state looks like in its three places: the reward block of the plaza's relay
// card (badge, headline, description, anchor line, body), the sidebar chip and the plaza
// button's activity dot. Everything is drawn from the one state each time it changes.
import { html, type SafeHtml } from '../../../lib/html';
import { t } from '../../../lib/i18n';
import { RELAYMINT_SITE } from '../../../lib/sites';
import type { RewardKind, RewardStatus } from './reward-answers';
import type { RewardState } from './reward-state';

export const IDS = {
  badge: 'plaza-reward-status',
  headline: 'plaza-reward-headline',
  anchor: 'reward-card-anchor',
  desc: 'reward-card-desc',
  body: 'reward-card-body',
  cacheNote: 'reward-cache-note',
  chip: 'sidebar-reward-chip',
  dot: 'plaza-nav-dot',
} as const;

const NAMED_MODELS: Readonly<Record<string, string>> = {
  'deepseek-v4-flash': 'DeepSeek V4 Flash',
  'deepseek-v4-pro': 'DeepSeek V4 Pro',
};

/** A model id as shown: the two named ones, else its parts between "-" and "_" capitalised. */
export function modelLabel(id: string): string {
  if (Object.hasOwn(NAMED_MODELS, id)) return NAMED_MODELS[id];
  return id
    .split(/[-_]/)
    .filter((part) => part !== '')
    .map((part) => part.charAt(0).toUpperCase() + part.slice(1))
    .join(' ');
}

/** Progress in whole percent: 100 without a threshold, halves up, clamped, 0 when not finite. */
export function progressPercent(progress: number, threshold: number): number {
  if (threshold <= 0) return 100;
  const percent = Math.round((progress * 100) / threshold);
  if (!Number.isFinite(percent)) return 0;
  return Math.min(100, Math.max(0, percent));
}

/** The relay's redemption page for `code`; the bare site without one. */
export function redeemUrl(code: string): string {
  return code === '' ? RELAYMINT_SITE : `${RELAYMINT_SITE}/redeem?code=${encodeURIComponent(code)}`;
}

const ERROR_TEXTS: Partial<Record<RewardKind, string>> = {
  unavailable: 'reward.error.unavailable',
  issue_failed: 'reward.error.issueFailed',
  in_progress: 'reward.error.inProgress',
  locked: 'reward.error.locked',
  rate_limited: 'reward.error.rateLimited',
  network: 'reward.error.network',
  campaign_ended: 'reward.campaignEnded',
  already_claimed: 'reward.claimedByIdentity',
};

export const errorTextKey = (kind: RewardKind): string => ERROR_TEXTS[kind] ?? 'reward.error.generic';

/** The status on screen: only a ready or claiming state has one. */
export const shownStatus = (state: RewardState): RewardStatus | null =>
  state.phase === 'ready' || state.phase === 'claiming' ? state.status : null;

const progressText = (s: RewardStatus): string => t('reward.progress', { current: s.progressChars, threshold: s.thresholdChars });

export interface ChipView {
  text: string | null;
  claimCall: boolean;
  campaignEnded: boolean;
}

export function chipView(state: RewardState): ChipView {
  const s = shownStatus(state);
  if (!s) return { text: null, claimCall: false, campaignEnded: false };
  const none = { text: null, claimCall: false, campaignEnded: s.campaignEnded };
  if (s.campaignEnded && s.state !== 'claimed') return none;
  if (s.state === 'claimable' && s.claimableNow) return { text: t('reward.claim'), claimCall: true, campaignEnded: false };
  if (s.state === 'claimed') {
    if (s.campaignEnded) return none;
    return { ...none, text: t(s.redemptionCode ? 'reward.claimedNote' : 'reward.claimedByIdentity') };
  }
  if (s.state === 'locked') return { ...none, text: progressText(s) };
  return none;
}

const hint = (key: string): SafeHtml => html`<p class="reward-hint">${t(key)}</p>`;
const errorLine = (key: string): SafeHtml => html`<p class="reward-error" role="alert">${t(key)}</p>`;

function progressBlock(s: RewardStatus): SafeHtml {
  const percent = progressPercent(s.progressChars, s.thresholdChars);
  return html`<div class="reward-progress" data-percent="${percent}">
    <div class="reward-progress-bar" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${percent}"
      ><span class="reward-progress-fill" style="width: ${percent}%"></span></div>
    <div class="reward-progress-text">${progressText(s)}</div>
  </div>`;
}

function codeBlock(code: string): SafeHtml {
  return html`<div class="reward-code-block">
    <div class="reward-code-label">${t('reward.code.label')}</div>
    <div class="reward-code-row">
      <code class="reward-code">${code}</code>
      <button type="button" class="btn-secondary reward-copy" data-reward-action="copy" data-code="${code}">${t('reward.copy')}</button>
      <button type="button" class="btn-primary reward-redeem" data-reward-action="redeem" data-code="${code}">${t('reward.goRedeem')}</button>
    </div>
    <p class="reward-code-hint">${t('reward.code.hint')}</p>
  </div>`;
}

function claimedBody(s: RewardStatus): SafeHtml {
  const code = s.redemptionCode;
  return html`${code ? codeBlock(code) : ''}${
    code && !s.campaignEnded ? hint('reward.claimedNote') : ''
  }${code ? '' : html`<p class="reward-note">${t('reward.claimedByIdentity')}</p>`}${s.campaignEnded ? hint('reward.campaignEnded') : ''}`;
}

function progressBody(s: RewardStatus, claiming: boolean): SafeHtml {
  let tail: SafeHtml;
  if (s.campaignEnded) tail = hint('reward.campaignEnded');
  else if (s.state === 'claimable' && !s.claimableNow) tail = errorLine('reward.error.unavailable');
  else if (s.state === 'claimable') {
    tail = html`${hint('reward.claimable.hint')}<button type="button" class="btn-primary reward-claim" data-reward-action="claim"${
      claiming ? html` disabled` : ''
    }>${t(claiming ? 'reward.claiming' : 'reward.claim')}</button>`;
  } else tail = hint('reward.locked.hint');
  return html`${progressBlock(s)}${tail}`;
}

/** The reward block's body for `state`. */
export function cardBody(state: RewardState): SafeHtml {
  if (state.phase === 'error') return errorLine(errorTextKey(state.kind));
  const s = shownStatus(state);
  if (!s) return html``;
  if (s.state === 'ineligible') {
    return html`<div class="reward-note reward-ineligible"><strong>${t('reward.ineligible.title')}</strong><p>${t('reward.ineligible.desc')}</p></div>`;
  }
  if (s.state === 'claimed') return claimedBody(s);
  return progressBody(s, state.phase === 'claiming');
}

function show(el: HTMLElement | null, on: boolean): void {
  if (el) el.hidden = !on;
}

function setTooltip(el: HTMLElement | null, text: string | null): void {
  if (!el) return;
  if (text === null) el.removeAttribute('title');
  else el.title = text;
}

function renderChip(doc: Document, state: RewardState, chip: ChipView): void {
  const el = doc.getElementById(IDS.chip);
  if (!el) return;
  const s = shownStatus(state);
  el.hidden = chip.campaignEnded || s?.state === 'ineligible';
  el.classList.toggle('is-ready', chip.claimCall);
  const withBar = s !== null && (s.state === 'locked' || s.state === 'claimable' || s.state === 'claimed');
  let line = '';
  if (s && withBar) {
    if (s.state === 'claimed') line = chip.text ?? '';
    else if (chip.claimCall) line = t('reward.claimable.hint');
    else line = progressText(s);
  }
  const percent = s ? progressPercent(s.progressChars, s.thresholdChars) : 0;
  el.innerHTML = html`<button type="button" class="reward-chip-btn" title="${t('settings.community.chipTitle')}">
    <span class="reward-chip-title">${t('settings.community.reward', { amount: t('reward.amount') })}</span>
    <span class="reward-chip-bar"${withBar ? '' : html` hidden`}><span class="reward-chip-fill" style="width: ${percent}%"></span></span>
    <span class="reward-chip-line"${withBar && line !== '' ? '' : html` hidden`}>${line}</span>
  </button>`.markup;
}

/** Draws every place of the reward from `state`. */
export function renderReward(doc: Document, state: RewardState): void {
  const s = shownStatus(state);
  const chip = chipView(state);
  const ended = s?.campaignEnded === true;

  const badge = doc.getElementById(IDS.badge);
  if (badge) {
    badge.textContent = t(ended ? 'plaza.activity.status.ended' : 'plaza.activity.status.live');
    badge.dataset.state = ended ? 'ended' : 'live';
  }
  const headline = doc.getElementById(IDS.headline);
  if (headline) headline.textContent = ended ? t('reward.campaignEnded') : t('settings.community.reward', { amount: t('reward.amount') });

  const desc = doc.getElementById(IDS.desc);
  if (desc) {
    desc.textContent = s ? t('reward.desc', { threshold: s.thresholdChars, amount: t('reward.amount') }) : '';
    show(desc, s !== null);
  }
  const label = s ? modelLabel(s.anchorModel) : '';
  const anchor = doc.getElementById(IDS.anchor);
  if (anchor) anchor.textContent = label ? t('settings.community.anchor', { model: label }) : t('settings.community.anchorFallback');
  const tooltip = label ? t('reward.cacheNote', { model: label, amount: t('reward.amount') }) : null;
  setTooltip(anchor, tooltip);
  setTooltip(doc.getElementById(IDS.cacheNote), tooltip);

  const body = doc.getElementById(IDS.body);
  if (body) {
    body.innerHTML = cardBody(state).markup;
    body.dataset.phase = state.phase;
  }

  renderChip(doc, state, chip);
  const dot = doc.getElementById(IDS.dot);
  if (dot) {
    const chipShown = doc.getElementById(IDS.chip)?.hidden === false;
    const withCall = chipShown && chip.claimCall;
    dot.hidden = !(!chip.campaignEnded || withCall);
    dot.classList.toggle('is-claimable', withCall);
  }
}
