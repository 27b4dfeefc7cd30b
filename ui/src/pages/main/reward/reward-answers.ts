// The reward service's answers read strictly: a status or claim answer that breaks any rule is
// treated as a network failure, and an error answer maps to one failure kind by its code first
// and its HTTP status second.
import { isObject } from '../account/session';

export type RewardKind =
  | 'unavailable'
  | 'ineligible'
  | 'locked'
  | 'in_progress'
  | 'issue_failed'
  | 'campaign_ended'
  | 'already_claimed'
  | 'rate_limited'
  | 'unauthorized'
  | 'network'
  | 'unknown';

export class RewardFailure extends Error {
  constructor(readonly kind: RewardKind) {
    super(`reward request failed: ${kind}`);
    this.name = 'RewardFailure';
  }
}

export type RewardStateName = 'locked' | 'claimable' | 'claimed' | 'ineligible';

export interface RewardStatus {
  state: RewardStateName;
  progressChars: number;
  thresholdChars: number;
  quota: number;
  periodKey: string;
  anchorModel: string;
  campaignEnded: boolean;
  claimableNow: boolean;
  /** Only ever set for state "claimed". */
  redemptionCode: string | null;
}

export interface RewardClaim {
  redemptionCode: string;
  quota: number;
  periodKey: string;
  anchorModel: string;
  replayed: boolean;
}

/** Largest Content-Length and body text the reward calls accept. */
export const MAX_BODY_CHARS = 8192;

const LIMITS = { periodKey: 16, anchorModel: 64, code: 128 } as const;
const STATES: ReadonlySet<string> = new Set<RewardStateName>(['locked', 'claimable', 'claimed', 'ineligible']);
const PERIOD = /^\d{4}-(0[1-9]|1[0-2])$/;
// Code points below 32 and 127.
const CONTROL = /[\u0000-\u001f\u007f]/;

const CODE_KINDS: Readonly<Record<string, RewardKind>> = {
  ERR_REWARD_UNAVAILABLE: 'unavailable',
  ERR_REWARD_INELIGIBLE: 'ineligible',
  ERR_REWARD_LOCKED: 'locked',
  ERR_REWARD_IN_PROGRESS: 'in_progress',
  ERR_REWARD_ISSUE_FAILED: 'issue_failed',
  ERR_REWARD_CAMPAIGN_ENDED: 'campaign_ended',
  ERR_REWARD_ALREADY_CLAIMED: 'already_claimed',
  ERR_CN_AUTH_RATE_LIMITED: 'rate_limited',
  ERR_CN_AUTH_BAD_TOKEN: 'unauthorized',
  ERR_CN_AUTH_STORE_UNAVAILABLE: 'unavailable',
};


/** A text of `min`..`max` characters with no control character and no blank at either end. */
function cleanText(v: unknown, min: number, max: number): v is string {
  return typeof v === 'string' && v.length >= min && v.length <= max && !CONTROL.test(v) && v.trim() === v;
}
const count = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) >= 0;
const periodKey = (v: unknown): v is string => cleanText(v, 1, LIMITS.periodKey) && PERIOD.test(v);
const anchorModel = (v: unknown): v is string => cleanText(v, 1, LIMITS.anchorModel);
const code = (v: unknown): v is string => cleanText(v, 1, LIMITS.code);

/** The status answer in the page's form, or null when it breaks a rule. */
export function readRewardStatus(body: unknown): RewardStatus | null {
  if (!isObject(body) || body.ok !== true) return null;
  const { state, progress_chars, threshold_chars, quota, period_key, anchor_model, campaign_ended, claimable_now, redemption_code } = body;
  if (typeof state !== 'string' || !STATES.has(state)) return null;
  if (!count(progress_chars) || !count(threshold_chars) || !count(quota)) return null;
  if (!periodKey(period_key) || !anchorModel(anchor_model)) return null;
  if (campaign_ended !== undefined && typeof campaign_ended !== 'boolean') return null;
  if (typeof claimable_now !== 'boolean') return null;
  if (redemption_code !== undefined && redemption_code !== null && !code(redemption_code)) return null;
  return {
    state: state as RewardStateName,
    progressChars: progress_chars,
    thresholdChars: threshold_chars,
    quota,
    periodKey: period_key,
    anchorModel: anchor_model,
    campaignEnded: campaign_ended === true,
    claimableNow: claimable_now,
    redemptionCode: state === 'claimed' && typeof redemption_code === 'string' ? redemption_code : null,
  };
}

/** The claim answer in the page's form, or null when it breaks a rule. */
export function readRewardClaim(body: unknown): RewardClaim | null {
  if (!isObject(body) || body.ok !== true) return null;
  const { redemption_code, quota, period_key, anchor_model, replayed } = body;
  if (!code(redemption_code) || !count(quota) || !periodKey(period_key) || !anchorModel(anchor_model)) return null;
  if (typeof replayed !== 'boolean') return null;
  return { redemptionCode: redemption_code, quota, periodKey: period_key, anchorModel: anchor_model, replayed };
}

/** The failure kind of an answer that is not a success: the service's code, else the status. */
export function rewardFailureKind(status: number, body: unknown): RewardKind {
  const said = isObject(body) && typeof body.code === 'string' ? body.code : '';
  if (Object.hasOwn(CODE_KINDS, said)) return CODE_KINDS[said];
  if (status === 401 || status === 403) return 'unauthorized';
  if (status === 429) return 'rate_limited';
  if (status === 503) return 'unavailable';
  if (status === 502) return 'issue_failed';
  return 'unknown';
}

/** A Content-Length the reward calls read: absent, or all digits and at most the limit. */
export function acceptableLength(header: string | null): boolean {
  return header === null || (/^\d+$/.test(header) && Number(header) <= MAX_BODY_CHARS);
}

/** The body as JSON, or null when it is not JSON. */
export function jsonOrNull(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}
