// The recent text results, newest first, at most 100: loaded at start, added to by
// recent_text_result_added (its result, or the payload itself when it carries none) and read again
// when the privacy group asks.
import { invoke } from '../../../lib/ipc';

export const MAX_RECENT_RESULTS = 100;

export type RecentTextResultSummary = Record<string, unknown>;

export class RecentResults {
  private list: RecentTextResultSummary[] = [];
  private readonly hooks = new Set<() => void>();

  constructor(private readonly send: typeof invoke = invoke) {}

  get items(): readonly RecentTextResultSummary[] {
    return this.list;
  }

  onChange(hook: () => void): void {
    this.hooks.add(hook);
  }

  replace(items: unknown): void {
    this.list = Array.isArray(items) ? (items.filter(isObject) as RecentTextResultSummary[]).slice(0, MAX_RECENT_RESULTS) : [];
    this.changed();
  }

  /** An added-result event's payload. */
  added(payload: unknown): void {
    if (!isObject(payload)) return;
    const item = 'result' in payload ? payload.result : payload;
    if (!isObject(item)) return;
    this.list = [item, ...this.list].slice(0, MAX_RECENT_RESULTS);
    this.changed();
  }

  /** Lists again; a failure keeps the list. */
  async reload(): Promise<void> {
    try {
      this.replace(await this.send<unknown>('list_recent_text_results'));
    } catch (e) {
      console.warn('[results] list_recent_text_results failed:', e);
    }
  }

  private changed(): void {
    for (const hook of this.hooks) {
      try {
        hook();
      } catch (e) {
        console.warn('[results] change hook failed:', e);
      }
    }
  }
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}
