import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import { t } from '../../../lib/i18n';
import type { AuthClient } from '../account/auth-client';
import { setAuthClient, setCurrentUser } from '../account/current-user';
import type { User } from '../account/session';
import { frameHooks } from '../frame/hooks';
import { shellMarkup } from '../frame/shell';
import type { RewardStatus } from './reward-answers';
import './install';

const STATUS: RewardStatus = {
  state: 'claimable',
  progressChars: 5200,
  thresholdChars: 5000,
  quota: 10_000_000,
  periodKey: '2026-12',
  anchorModel: 'deepseek-v4-flash',
  campaignEnded: false,
  claimableNow: true,
  redemptionCode: null,
};
const user = (id: string): User => ({ id, region: 'cn', plan: 'free' });
const getRewardStatus = vi.fn(async () => STATUS);
const flush = () => vi.advanceTimersByTimeAsync(0);

beforeAll(() => {
  document.body.innerHTML = `<div id="app">${shellMarkup().markup}</div>`;
  setAuthClient({ getRewardStatus } as unknown as AuthClient);
  frameHooks.mountPlaza(document.getElementById('tab-plaza')!);
});

afterEach(() => {
  vi.useRealTimers();
  setCurrentUser(null);
  getRewardStatus.mockClear();
});

describe('the reward in the frame', () => {
  it('the plaza is drawn into its section with the reward block, and the chip shows before anyone signs in', () => {
    expect(document.querySelector('#tab-plaza #plaza-card-relaymint #reward-card-body')).not.toBeNull();
    expect(document.getElementById('sidebar-reward-chip')?.hidden).toBe(false);
  });

  it('new history records refresh the status at most once a minute, counted from the last refresh they started', async () => {
    vi.useFakeTimers({ now: 1_000_000 });
    setCurrentUser(user('user-1'));
    for (const wait of [0, 30_000, 31_000]) {
      await vi.advanceTimersByTimeAsync(wait);
      frameHooks.refreshRewardThrottled();
      await flush();
    }
    expect(getRewardStatus).toHaveBeenCalledTimes(2);
  });

  it('nobody signed in: no request, even from the throttled refresh', async () => {
    vi.useFakeTimers();
    frameHooks.refreshReward();
    frameHooks.refreshRewardThrottled();
    await flush();
    expect(getRewardStatus).not.toHaveBeenCalled();
  });

  it('a refresh draws the status everywhere; another user starts again from idle', async () => {
    vi.useFakeTimers();
    setCurrentUser(user('user-1'));
    frameHooks.refreshReward();
    await flush();
    expect(document.querySelector('#reward-card-body [data-reward-action="claim"]')?.textContent).toBe(t('reward.claim'));
    expect(document.getElementById('sidebar-reward-chip')?.classList.contains('is-ready')).toBe(true);
    setCurrentUser(user('user-2'));
    expect(document.getElementById('reward-card-body')?.innerHTML).toBe('');
    expect(document.getElementById('sidebar-reward-chip')?.classList.contains('is-ready')).toBe(false);
  });
});
