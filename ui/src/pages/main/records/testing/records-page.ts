// The records view alone, outside the program, for the drawing benchmark: no commands are sent,
// the frame's services do nothing, and every draw (with the layout it causes) is wrapped in a
// performance measure "records-draw" the benchmark reads back.
import '../records.css';
import type { HistoryListItem } from '../card-model';
import { HistoryList } from '../history-list';
import { RecordsView } from '../records-view';

// What the next load answers.
let loaded: HistoryListItem[] = [];
const list = new HistoryList((async () => loaded) as never);
const view = new RecordsView(
  list,
  {
    toast: () => {},
    confirm: async () => false,
    openSettingsGroup: () => {},
    preferences: () => ({ save_history_text_enabled: true, history_text_retention: '24h' }),
  },
  null,
  (async () => null) as never,
);
const draw = view.draw.bind(view);
view.draw = () => {
  performance.mark('records-draw-start');
  draw();
  void view.root.offsetHeight; // the layout of what was drawn, as the peer's
  performance.measure('records-draw', 'records-draw-start');
};
document.getElementById('app')!.append(view.root);

const PRESS = ['short', 'long', 'help_me_do', 'translation'];
let next = 1;
function item(): HistoryListItem {
  const id = next++;
  return {
    id,
    trace_id: `trace-${id}`,
    task_id: `task-${id}`,
    press_type: PRESS[id % PRESS.length],
    domain: id % 7 === 0 ? 'search' : 'general',
    status: id % 11 === 0 ? 'failed' : 'success',
    error_code: id % 11 === 0 ? 'ERR_ASR_009' : null,
    output_chars: 60 + (id % 300),
    created_at: new Date(Date.now() - id * 600_000).toISOString(),
    has_text: id % 11 !== 0,
    text_preview: id % 11 === 0 ? null : '今天下午三点开会，讨论第四季度的预算。'.repeat(1 + (id % 10)),
  };
}

declare global {
  interface Window {
    recordsBench: { fill(n: number): Promise<void>; burst(n: number): void; draws(): number[]; reset(): void };
  }
}

window.recordsBench = {
  // A full list through one load (one draw).
  async fill(n) {
    loaded = Array.from({ length: n }, item);
    await list.load();
  },
  // `n` history_record_added events, one after the other, as the bridge delivers them.
  burst(n) {
    for (let i = 0; i < n; i++) list.add({ ...item(), created_at: new Date().toISOString() });
  },
  draws: () => performance.getEntriesByName('records-draw').map((e) => e.duration),
  reset: () => performance.clearMeasures('records-draw'),
};
document.getElementById('app')!.dataset.ready = 'records';
