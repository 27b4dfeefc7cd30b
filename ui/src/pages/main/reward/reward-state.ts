// The page's reward state and its changes: one state for the card, the chip and the plaza dot,
// one busy flag for a refresh or a claim in flight, the throttled refresh of new history records,
// and a reset whenever another user (or none) is signed in.
import { RewardFailure, type RewardClaim, type RewardKind, type RewardStatus } from './reward-answers';

export type RewardState =
  | { phase: 'idle' }
  | { phase: 'loading' }
  | { phase: 'ready'; status: RewardStatus }
  | { phase: 'claiming'; status: RewardStatus }
  | { phase: 'error'; kind: RewardKind };

export interface RewardCalls {
  getRewardStatus?(): Promise<RewardStatus>;
  claimReward?(): Promise<RewardClaim>;
}

export interface RewardDeps {
  /** The signed-in user's id, or null. */
  userId(): string | null;
  /** The account client, or null while none exists. */
  client(): RewardCalls | null;
  render(state: RewardState): void;
  now?: () => number;
}

/** Least time between two refreshes started by new history records. */
export const THROTTLE_MS = 60_000;

const kindOf = (e: unknown): RewardKind => (e instanceof RewardFailure ? e.kind : 'unknown');

export class RewardModel {
  private current: RewardState = { phase: 'idle' };
  private busy = false;
  private owner: string | null = null;
  // Raised at each reset: an answer for an earlier user lands nowhere.
  private epoch = 0;
  private lastThrottled: number | null = null;

  constructor(private readonly deps: RewardDeps) {}

  get state(): RewardState {
    return this.current;
  }

  get isBusy(): boolean {
    return this.busy;
  }

  /** The current user changed: another user, or none, starts from idle. */
  userChanged(): void {
    const id = this.deps.userId();
    if (id === this.owner) return;
    this.owner = id;
    this.epoch += 1;
    this.busy = false;
    this.lastThrottled = null;
    if (this.current.phase !== 'idle') this.set({ phase: 'idle' });
  }

  /**
   * Fetches the status and shows it. A ready state keeps its status on screen meanwhile; so does
   * an error when `keepShown` (a failed claim's line stays until the fresh answer replaces it).
   */
  async refreshReward(options: { keepShown?: boolean } = {}): Promise<void> {
    this.userChanged();
    const client = this.deps.client();
    if (this.owner === null || !client?.getRewardStatus) {
      this.set({ phase: 'idle' });
      return;
    }
    if (this.busy) return;
    this.busy = true;
    const epoch = this.epoch;
    const { phase } = this.current;
    if (phase === 'idle' || (phase === 'error' && !options.keepShown)) this.set({ phase: 'loading' });
    let next: RewardState;
    try {
      next = { phase: 'ready', status: await client.getRewardStatus() };
    } catch (e) {
      next = { phase: 'error', kind: kindOf(e) };
    }
    if (epoch !== this.epoch) return;
    this.busy = false;
    this.set(next);
  }

  /** At most once per minute, counted from the last refresh this started (a new user starts afresh). */
  refreshRewardThrottled(): void {
    const now = (this.deps.now ?? Date.now)();
    if (this.lastThrottled !== null && now - this.lastThrottled < THROTTLE_MS) return;
    this.lastThrottled = now;
    void this.refreshReward();
  }

  /** The claim button: only from a shown status with nothing in flight. */
  async claimRewardNow(): Promise<void> {
    const client = this.deps.client();
    if (this.current.phase !== 'ready' || this.busy || !client?.claimReward) return;
    const status = this.current.status;
    const epoch = this.epoch;
    this.busy = true;
    this.set({ phase: 'claiming', status });
    let claim: RewardClaim;
    try {
      claim = await client.claimReward();
    } catch (e) {
      if (epoch !== this.epoch) return;
      this.busy = false;
      this.set({ phase: 'error', kind: kindOf(e) });
      await this.refreshReward({ keepShown: true });
      return;
    }
    if (epoch !== this.epoch) return;
    this.busy = false;
    this.set({
      phase: 'ready',
      status: {
        ...status,
        state: 'claimed',
        redemptionCode: claim.redemptionCode,
        periodKey: claim.periodKey,
        anchorModel: claim.anchorModel,
        quota: claim.quota,
      },
    });
  }

  /** Draws the current state again (the catalogue or the page changed). */
  render(): void {
    this.deps.render(this.current);
  }

  private set(state: RewardState): void {
    this.current = state;
    this.deps.render(state);
  }
}
