import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { t } from '../../../lib/i18n';
import { deferred } from '../account/testing';
import { plazaMarkup } from '../plaza/plaza';
import { RewardFailure, type RewardClaim, type RewardKind, type RewardStatus } from './reward-answers';
import { copyCode, installRewardActions, openRedeem, REDEEM_FAILED_LINE } from './reward-actions';
import { RewardModel, type RewardCalls, type RewardState } from './reward-state';
import { modelLabel, progressPercent, redeemUrl, renderReward } from './reward-view';

const STATUS: RewardStatus = {
  state: 'locked',
  progressChars: 1200,
  thresholdChars: 5000,
  quota: 10_000_000,
  periodKey: '2026-12',
  anchorModel: 'deepseek-v4-flash',
  campaignEnded: false,
  claimableNow: false,
  redemptionCode: null,
};
const status = (over: Partial<RewardStatus> = {}): RewardStatus => ({ ...STATUS, ...over });
const ready = (over: Partial<RewardStatus> = {}): RewardState => ({ phase: 'ready', status: status(over) });

// The plaza's reward block, the sidebar chip and the plaza dot, as the frame draws them.
function page(): Document {
  document.body.innerHTML = `<button id="tab-plaza-btn"><span id="plaza-nav-dot" class="nav-dot" hidden></span></button>
    <div id="sidebar-reward-chip" hidden></div><section id="tab-plaza">${plazaMarkup().markup}</section>`;
  return document;
}

const $ = (selector: string) => document.querySelector<HTMLElement>(selector);
const text = (selector: string) => $(selector)?.textContent?.trim() ?? null;
const bodyTexts = () => [...document.querySelectorAll('#reward-card-body p, #reward-card-body strong')].map((e) => e.textContent?.trim());
const chip = () => $('#sidebar-reward-chip')!;
const chipLine = () => (chip().querySelector<HTMLElement>('.reward-chip-line')!.hidden ? null : text('.reward-chip-line'));
const dot = () => $('#plaza-nav-dot')!;

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('rendering the reward state', () => {
  beforeEach(() => void page());

  it('threshold 0 fills the bar; halves round up; clamps; not finite is 0', () => {
    renderReward(document, ready({ thresholdChars: 0, progressChars: 0 }));
    expect($('.reward-progress')?.dataset.percent).toBe('100');
    expect($('.reward-progress-fill')?.style.width).toBe('100%');
    expect(
      [
        [1, 200],
        [1, 300],
        [9000, 5000],
        [-5, 10],
        [Number.MAX_VALUE, 1e-300],
      ].map(([p, th]) => progressPercent(p, th)),
    ).toEqual([1, 0, 100, 0, 0]);
  });

  it('claimable but not claimable now: progress, the unavailable line, no claim button, the progress text in the chip', () => {
    renderReward(document, ready({ state: 'claimable', claimableNow: false, progressChars: 5000 }));
    expect($('.reward-progress')?.dataset.percent).toBe('100');
    expect(text('.reward-error')).toBe(t('reward.error.unavailable'));
    expect($('[data-reward-action="claim"]')).toBeNull();
    expect(chip().hidden).toBe(false);
    expect(chip().classList.contains('is-ready')).toBe(false);
    expect(chipLine()).toBe('已输出 5000 / 5000 字');
    expect(dot().classList.contains('is-claimable')).toBe(false);
  });

  it('claimable now: the hint and the claim button; the chip marked ready with the hint; the dot marked claimable', () => {
    renderReward(document, ready({ state: 'claimable', claimableNow: true, progressChars: 5000 }));
    expect(bodyTexts()).toContain(t('reward.claimable.hint'));
    const button = $('[data-reward-action="claim"]') as HTMLButtonElement;
    expect([button.textContent, button.disabled]).toEqual([t('reward.claim'), false]);
    expect(chip().classList.contains('is-ready')).toBe(true);
    expect(chipLine()).toBe(t('reward.claimable.hint'));
    expect([dot().hidden, dot().classList.contains('is-claimable')]).toEqual([false, true]);

    renderReward(document, { phase: 'claiming', status: status({ state: 'claimable', claimableNow: true }) });
    const busy = $('[data-reward-action="claim"]') as HTMLButtonElement;
    expect([busy.textContent, busy.disabled]).toEqual([t('reward.claiming'), true]);
  });

  it('locked: the progress and the keep-going hint; the chip line shows the progress', () => {
    renderReward(document, ready());
    expect($('.reward-progress')?.dataset.percent).toBe('24');
    expect(bodyTexts()).toEqual([t('reward.locked.hint')]);
    expect(chipLine()).toBe('已输出 1200 / 5000 字');
  });

  it('claimed without a code: the identity note and no code block', () => {
    renderReward(document, ready({ state: 'claimed', redemptionCode: null }));
    expect($('.reward-code-block')).toBeNull();
    expect(bodyTexts()).toEqual([t('reward.claimedByIdentity')]);
    expect(chipLine()).toBe(t('reward.claimedByIdentity'));
  });

  it('claimed with a code: the code block with copy and redeem, then the claimed note', () => {
    renderReward(document, ready({ state: 'claimed', redemptionCode: 'RM-<b>1' }));
    expect(text('.reward-code')).toBe('RM-<b>1');
    expect($('[data-reward-action="copy"]')?.dataset.code).toBe('RM-<b>1');
    expect($('[data-reward-action="redeem"]')?.dataset.code).toBe('RM-<b>1');
    expect(bodyTexts()).toEqual([t('reward.code.hint'), t('reward.claimedNote')]);
    expect(chipLine()).toBe(t('reward.claimedNote'));
  });

  it('ended and claimed: the code block stays, the claimed note gives way to the ended hint; chip and dot hidden', () => {
    renderReward(document, ready({ state: 'claimed', redemptionCode: 'RM-1', campaignEnded: true }));
    expect(text('.reward-code')).toBe('RM-1');
    expect(bodyTexts()).toEqual([t('reward.code.hint'), t('reward.campaignEnded')]);
    expect(chip().hidden).toBe(true);
    expect(dot().hidden).toBe(true);
    expect(text('#plaza-reward-headline')).toBe(t('reward.campaignEnded'));
    expect([text('#plaza-reward-status'), $('#plaza-reward-status')?.dataset.state]).toEqual([t('plaza.activity.status.ended'), 'ended']);
  });

  it('ended while claimable now: only the ended hint, no claim anywhere', () => {
    renderReward(document, ready({ state: 'claimable', claimableNow: true, campaignEnded: true }));
    expect(bodyTexts()).toEqual([t('reward.campaignEnded')]);
    expect($('[data-reward-action="claim"]')).toBeNull();
    expect([chip().hidden, dot().hidden]).toEqual([true, true]);
  });

  it('ineligible: only its note, and the chip hidden', () => {
    renderReward(document, ready({ state: 'ineligible' }));
    expect(bodyTexts()).toEqual([t('reward.ineligible.title'), t('reward.ineligible.desc')]);
    expect($('.reward-progress')).toBeNull();
    expect(chip().hidden).toBe(true);
    expect(dot().hidden).toBe(false);
  });

  it.each<[RewardKind, string]>([
    ['unavailable', 'reward.error.unavailable'],
    ['issue_failed', 'reward.error.issueFailed'],
    ['in_progress', 'reward.error.inProgress'],
    ['locked', 'reward.error.locked'],
    ['rate_limited', 'reward.error.rateLimited'],
    ['network', 'reward.error.network'],
    ['campaign_ended', 'reward.campaignEnded'],
    ['already_claimed', 'reward.claimedByIdentity'],
    ['unauthorized', 'reward.error.generic'],
    ['ineligible', 'reward.error.generic'],
    ['unknown', 'reward.error.generic'],
  ])('error %s shows only %s', (kind, key) => {
    renderReward(document, { phase: 'error', kind });
    expect(bodyTexts()).toEqual([t(key)]);
    expect($('#reward-card-desc')?.hidden).toBe(true);
  });

  it('without a status: empty body, hidden description, the fallback anchor without tooltip, a live badge, a bare chip', () => {
    renderReward(document, ready());
    renderReward(document, { phase: 'loading' });
    expect($('#reward-card-body')?.innerHTML).toBe('');
    expect($('#reward-card-desc')?.hidden).toBe(true);
    expect(text('#reward-card-anchor')).toBe(t('settings.community.anchorFallback'));
    expect($('#reward-card-anchor')?.hasAttribute('title')).toBe(false);
    expect($('#reward-cache-note')?.hasAttribute('title')).toBe(false);
    expect([text('#plaza-reward-status'), $('#plaza-reward-status')?.dataset.state]).toEqual([t('plaza.activity.status.live'), 'live']);
    expect([chip().hidden, chip().querySelector<HTMLElement>('.reward-chip-bar')?.hidden, chipLine()]).toEqual([false, true, null]);
    expect(dot().hidden).toBe(false);
  });

  it('with a status: the description with the threshold, the anchor and both tooltips with the model label', () => {
    renderReward(document, ready({ anchorModel: 'qwen_3-max' }));
    expect(text('#reward-card-desc')).toBe(t('reward.desc', { threshold: 5000, amount: t('reward.amount') }));
    expect($('#reward-card-desc')?.hidden).toBe(false);
    expect(text('#reward-card-anchor')).toBe(t('settings.community.anchor', { model: 'Qwen 3 Max' }));
    const tip = t('reward.cacheNote', { model: 'Qwen 3 Max', amount: t('reward.amount') });
    expect([$('#reward-card-anchor')?.title, $('#reward-cache-note')?.title]).toEqual([tip, tip]);
    expect(text('#plaza-reward-headline')).toBe(t('settings.community.reward', { amount: t('reward.amount') }));
  });
});

describe('model labels and the redeem address', () => {
  it.each([
    ['deepseek-v4-flash', 'DeepSeek V4 Flash'],
    ['deepseek-v4-pro', 'DeepSeek V4 Pro'],
    ['deepseek-v3', 'Deepseek V3'],
    ['a-b_c', 'A B C'],
    ['--x', 'X'],
    ['gpt__4o-', 'Gpt 4o'],
  ])('%s shows as "%s"', (id, label) => {
    expect(modelLabel(id)).toBe(label);
  });

  it('encodes the code into the relay redemption page, and opens the bare site without one', () => {
    expect(redeemUrl('a b&c')).toBe('https://relaymint.com/redeem?code=a%20b%26c');
    expect(redeemUrl('')).toBe('https://relaymint.com');
  });
});

// A client whose answers the test gives one by one.
function calls() {
  const statuses: Array<ReturnType<typeof deferred<RewardStatus>>> = [];
  const claims: Array<ReturnType<typeof deferred<RewardClaim>>> = [];
  const client: RewardCalls = {
    getRewardStatus: vi.fn(() => {
      const d = deferred<RewardStatus>();
      statuses.push(d);
      return d.promise;
    }),
    claimReward: vi.fn(() => {
      const d = deferred<RewardClaim>();
      claims.push(d);
      return d.promise;
    }),
  };
  return { client, statuses, claims };
}

function model(client: RewardCalls | null, user: { id: string | null } = { id: 'user-1' }) {
  const seen: RewardState[] = [];
  const m = new RewardModel({ userId: () => user.id, client: () => client, render: (s) => seen.push(s) });
  return { m, seen, phases: () => seen.map((s) => (s.phase === 'error' ? `error:${s.kind}` : s.phase)) };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const CLAIMED: RewardClaim = { redemptionCode: 'RM-NEW', quota: 20_000_000, periodKey: '2027-01', anchorModel: 'deepseek-v4-pro', replayed: false };

describe('the reward state', () => {
  it('refresh: loading, then ready; a ready state keeps its status while the next refresh runs', async () => {
    const { client, statuses } = calls();
    const { m, phases } = model(client);
    const first = m.refreshReward();
    statuses[0].resolve(status());
    await first;
    const second = m.refreshReward();
    expect(m.state.phase).toBe('ready');
    statuses[1].resolve(status({ progressChars: 1300 }));
    await second;
    expect(phases()).toEqual(['loading', 'ready', 'ready']);
    expect(m.state).toEqual(ready({ progressChars: 1300 }));
  });

  it('refresh while busy does nothing; a failure is an error with its kind, "unknown" for other errors', async () => {
    const { client, statuses } = calls();
    const { m, phases } = model(client);
    const first = m.refreshReward();
    await m.refreshReward();
    expect(client.getRewardStatus).toHaveBeenCalledTimes(1);
    statuses[0].reject(new RewardFailure('rate_limited'));
    await first;
    const second = m.refreshReward();
    statuses[1].reject(new Error('boom'));
    await second;
    expect(phases()).toEqual(['loading', 'error:rate_limited', 'loading', 'error:unknown']);
  });

  it.each<[string, RewardCalls | null, string | null]>([
    ['nobody is signed in', calls().client, null],
    ['no client exists', null, 'user-1'],
    ['the client has no status call', {}, 'user-1'],
  ])('refresh when %s is idle with nothing asked', async (_, client, id) => {
    const { m, phases } = model(client, { id });
    await m.refreshReward();
    expect(phases()).toEqual(['idle']);
    if (client?.getRewardStatus) expect(client.getRewardStatus).not.toHaveBeenCalled();
  });

  it('another user starts from idle, and an answer for the earlier one is dropped', async () => {
    const { client, statuses } = calls();
    const user = { id: 'user-1' as string | null };
    const { m } = model(client, user);
    const late = m.refreshReward();
    user.id = 'user-2';
    m.userChanged();
    expect(m.state).toEqual({ phase: 'idle' });
    const fresh = m.refreshReward();
    statuses[0].resolve(status({ progressChars: 1 }));
    await late;
    expect(m.state).toEqual({ phase: 'loading' });
    statuses[1].resolve(status({ progressChars: 2 }));
    await fresh;
    expect(m.state).toEqual(ready({ progressChars: 2 }));
    user.id = null;
    m.userChanged();
    expect(m.state).toEqual({ phase: 'idle' });
  });

  it('claim: claiming with the same status, then claimed with the answer code, period, model and quota', async () => {
    const { client, statuses, claims } = calls();
    const { m, phases } = model(client);
    const r = m.refreshReward();
    statuses[0].resolve(status({ state: 'claimable', claimableNow: true }));
    await r;
    const claim = m.claimRewardNow();
    expect(m.state).toEqual({ phase: 'claiming', status: status({ state: 'claimable', claimableNow: true }) });
    // A second click while the claim runs does nothing.
    await m.claimRewardNow();
    expect(client.claimReward).toHaveBeenCalledTimes(1);
    claims[0].resolve(CLAIMED);
    await claim;
    expect(phases()).toEqual(['loading', 'ready', 'claiming', 'ready']);
    expect(m.state).toEqual(
      ready({ state: 'claimed', claimableNow: true, redemptionCode: 'RM-NEW', periodKey: '2027-01', anchorModel: 'deepseek-v4-pro', quota: 20_000_000 }),
    );
    expect(m.isBusy).toBe(false);
  });

  it('a failed claim shows its error line until the refresh that follows replaces it', async () => {
    const { client, statuses, claims } = calls();
    const { m, seen } = model(client);
    const r = m.refreshReward();
    statuses[0].resolve(status({ state: 'claimable', claimableNow: true }));
    await r;
    page();
    const claim = m.claimRewardNow();
    claims[0].reject(new RewardFailure('issue_failed'));
    await settle();
    expect(m.state).toEqual({ phase: 'error', kind: 'issue_failed' });
    expect(client.getRewardStatus).toHaveBeenCalledTimes(2);
    renderReward(document, seen.at(-1)!);
    expect(bodyTexts()).toEqual([t('reward.error.issueFailed')]);
    statuses[1].resolve(status({ state: 'claimed', redemptionCode: 'RM-OTHER' }));
    await claim;
    expect(seen.map((s) => s.phase)).toEqual(['loading', 'ready', 'claiming', 'error', 'ready']);
    expect(m.state).toEqual(ready({ state: 'claimed', redemptionCode: 'RM-OTHER' }));
    expect(m.isBusy).toBe(false);
  });

  it('claim is ignored outside a shown status and while a refresh runs', async () => {
    const { client, statuses } = calls();
    const { m } = model(client);
    await m.claimRewardNow();
    const r = m.refreshReward();
    await m.claimRewardNow();
    statuses[0].resolve(status({ state: 'claimable', claimableNow: true }));
    await r;
    const again = m.refreshReward();
    await m.claimRewardNow();
    statuses[1].resolve(status());
    await again;
    expect(client.claimReward).not.toHaveBeenCalled();
  });
});

describe('the reward buttons', () => {
  beforeEach(() => void page());

  it('copy: one copy at a time, "copied" for 1600 ms, then the old text and the button usable again', async () => {
    vi.useFakeTimers();
    renderReward(document, ready({ state: 'claimed', redemptionCode: 'RM-1' }));
    const button = $('[data-reward-action="copy"]') as HTMLButtonElement;
    const copyText = vi.fn(async () => true);
    const showToast = vi.fn();
    const first = copyCode(button, { copyText, showToast });
    await copyCode(button, { copyText, showToast });
    await vi.advanceTimersByTimeAsync(0);
    expect([button.textContent, button.disabled]).toEqual([t('reward.copied'), true]);
    await vi.advanceTimersByTimeAsync(1599);
    expect(button.textContent).toBe(t('reward.copied'));
    await vi.advanceTimersByTimeAsync(1);
    await first;
    expect([button.textContent, button.disabled]).toEqual([t('reward.copy'), false]);
    expect(copyText.mock.calls).toEqual([['RM-1']]);
    expect(showToast).not.toHaveBeenCalled();
  });

  it('a failed copy shows the copy-failed toast and frees the button', async () => {
    renderReward(document, ready({ state: 'claimed', redemptionCode: 'RM-1' }));
    const button = $('[data-reward-action="copy"]') as HTMLButtonElement;
    const showToast = vi.fn();
    await copyCode(button, { copyText: async () => false, showToast });
    expect(showToast.mock.calls).toEqual([['REWARD_COPY_ERR', t('settings.help.copyFailed')]]);
    expect([button.textContent, button.disabled]).toEqual([t('reward.copy'), false]);
  });

  it('redeem opens the relay page with the code; a refusal is logged', async () => {
    const invoke = vi.fn(async () => null);
    await openRedeem('a b&c', invoke as never);
    expect(invoke.mock.calls).toEqual([['plugin:opener|open_url', { url: 'https://relaymint.com/redeem?code=a%20b%26c' }]]);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await openRedeem('x', (async () => Promise.reject(new Error('Not allowed to open url'))) as never);
    expect(warn.mock.calls).toEqual([[REDEEM_FAILED_LINE]]);
  });

  it('clicks reach claim, copy, redeem and the chip through one handler', async () => {
    const deps = { invoke: vi.fn(async () => null), claim: vi.fn(), copyText: vi.fn(async () => false), showToast: vi.fn(), focusCard: vi.fn() };
    installRewardActions(document, deps as never);
    renderReward(document, ready({ state: 'claimable', claimableNow: true }));
    $('[data-reward-action="claim"]')!.click();
    chip().querySelector<HTMLElement>('.reward-chip-title')!.click();
    renderReward(document, ready({ state: 'claimed', redemptionCode: 'RM-9' }));
    $('[data-reward-action="redeem"]')!.click();
    $('[data-reward-action="copy"]')!.click();
    await settle();
    expect([deps.claim.mock.calls.length, deps.focusCard.mock.calls.length]).toEqual([1, 1]);
    expect(deps.invoke.mock.calls).toEqual([['plugin:opener|open_url', { url: 'https://relaymint.com/redeem?code=RM-9' }]]);
    expect(deps.copyText.mock.calls).toEqual([['RM-9']]);
  });
});
