// The main window's one list of history records: loaded when the page starts and again after the
// saving switch was stored, changed by history_record_added and the view's own actions. The home
// statistics and the records view both read it; each change says what kind it was, since the
// frame refreshes the reward only for a record that was added.
import { invoke } from '../../../lib/ipc';
import type { HistoryListItem } from './card-model';

/** The most items kept between loads (events may add past a load's 50). */
export const MAX_ITEMS = 200;
export const LOAD_LIMIT = 50;

export type ListChange = 'loaded' | 'added' | 'texts_cleared' | 'removed' | 'cleared';
export type ChangeHook = (change: ListChange, items: readonly HistoryListItem[]) => void;

export class HistoryList {
  private list: HistoryListItem[] = [];
  private readonly hooks = new Set<ChangeHook>();

  constructor(private readonly send: typeof invoke = invoke) {}

  get items(): readonly HistoryListItem[] {
    return this.list;
  }

  /** Calls `hook` after every change; returns the way to stop. */
  onChange(hook: ChangeHook): () => void {
    this.hooks.add(hook);
    return () => this.hooks.delete(hook);
  }

  /**
   * Fetches the newest records. `keepOnFailure` false (the page's first load): a failure leaves
   * an empty list; true (a reload): a failure keeps the list as it was. Never throws.
   */
  async load(keepOnFailure = false): Promise<boolean> {
    let got: unknown;
    try {
      got = await this.send<unknown>('get_recent_history', { limit: LOAD_LIMIT });
    } catch (e) {
      console.warn('[history] load failed:', e);
      if (!keepOnFailure) this.replace([], 'loaded');
      return false;
    }
    this.replace(Array.isArray(got) ? (got as HistoryListItem[]).slice(0, MAX_ITEMS) : [], 'loaded');
    return true;
  }

  /** The saving switch was stored: the list is fetched again, a failure keeping the old one. */
  reloadAfterSavingStored(): Promise<boolean> {
    return this.load(true);
  }

  /** The stored texts were cleared: no item has a text any more. */
  markTextsCleared(): void {
    this.replace(
      this.list.map((item) => ({ ...item, has_text: false })),
      'texts_cleared',
    );
  }

  /**
   * A record was saved or updated: every item of its id and of its trace goes, the new one comes
   * first, and the list keeps at most MAX_ITEMS.
   */
  add(item: HistoryListItem): void {
    if (!item || typeof item !== 'object') return;
    const rest = this.list.filter(
      (old) => !(item.id != null && old.id === item.id) && !(item.trace_id && old.trace_id === item.trace_id),
    );
    this.replace([item, ...rest].slice(0, MAX_ITEMS), 'added');
  }

  remove(id: number): void {
    this.replace(
      this.list.filter((item) => item.id !== id),
      'removed',
    );
  }

  clear(): void {
    this.replace([], 'cleared');
  }

  private replace(next: HistoryListItem[], change: ListChange): void {
    this.list = next;
    for (const hook of this.hooks) {
      try {
        hook(change, this.list);
      } catch (e) {
        console.warn('[history] change hook failed:', e);
      }
    }
  }
}
