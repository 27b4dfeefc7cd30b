// What a records card shows of one history item: its category, its ability tags and its time.
// Pure functions of the item, so the view and its tests share them.

/** One history row as the program lists it (get_recent_history, history_record_added). */
export interface HistoryListItem {
  id: number | null;
  trace_id: string;
  task_id?: string;
  press_type: string;
  domain?: string | null;
  scene?: string | null;
  style?: string | null;
  prompt_version?: string | null;
  duration_ms?: number | null;
  output_chars?: number | null;
  status: string;
  error_code?: string | null;
  created_at?: string | number | null;
  has_text: boolean;
  text_preview?: string | null;
}

export type Category = 'voice_input' | 'voxella';
export type Ability = 'failed' | 'search' | 'translation' | 'code_review' | 'text_org';

export function categoryOf(item: HistoryListItem): Category {
  const press = String(item.press_type ?? '').toLowerCase();
  return press === 'short' || press === 'long' ? 'voice_input' : 'voxella';
}

/** "failed" first when the task failed, then at most one ability, by the first test that holds. */
export function abilitiesOf(item: HistoryListItem): Ability[] {
  const out: Ability[] = [];
  if (item.status === 'failed') out.push('failed');
  const domain = String(item.domain ?? '').toLowerCase();
  const press = String(item.press_type ?? '').toLowerCase();
  if (domain.includes('search') || press === 'search') out.push('search');
  else if (domain.includes('translation') || press === 'translation') out.push('translation');
  else if (domain.includes('review')) out.push('code_review');
  else if (press === 'long' || press === 'help_me_do') out.push('text_org');
  return out;
}

// The stored creation time: RFC 3339 with an offset; older rows wrote no zone at all.
const DATE_TIME =
  /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?\s*(?:([Zz])|([+-])(\d{2}):?(\d{2}))?$/;

/**
 * The item's time in milliseconds since the epoch; 0 when it has none or it cannot be read. A
 * number is taken as milliseconds. A text is read with its own offset; a text without a zone is
 * UTC (what the database's own clock wrote), never the viewer's zone.
 */
export function timeOf(created: unknown): number {
  if (typeof created === 'number') return Number.isFinite(created) ? created : 0;
  if (typeof created !== 'string') return 0;
  const m = DATE_TIME.exec(created.trim());
  if (!m) return 0;
  const [, y, mo, d, h, mi, s, frac, , sign, oh, om] = m;
  const month = Number(mo);
  const day = Number(d);
  if (month < 1 || month > 12 || day < 1 || day > 31 || Number(h) > 23 || Number(mi) > 59 || Number(s ?? 0) > 60) return 0;
  const ms = frac ? Math.floor(Number(`0.${frac}`) * 1000) : 0;
  let t = Date.UTC(Number(y), month - 1, day, Number(h), Number(mi), Number(s ?? 0), ms);
  if (sign) t -= (sign === '-' ? -1 : 1) * (Number(oh) * 60 + Number(om)) * 60_000;
  return Number.isFinite(t) ? t : 0;
}

const two = (n: number) => String(n).padStart(2, '0');

function startOfDay(t: Date): number {
  return new Date(t.getFullYear(), t.getMonth(), t.getDate()).getTime();
}

/**
 * The card's time text in the viewer's zone: HH:mm today, the yesterday word and HH:mm, MM-DD
 * HH:mm earlier this year, YYYY-MM-DD HH:mm before; "—" without a time. The digits are the same
 * whatever the interface language.
 */
export function timeText(t: number, yesterdayWord: string, now: number = Date.now()): string {
  if (!t || !Number.isFinite(t)) return '—';
  const at = new Date(t);
  const today = startOfDay(new Date(now));
  const yesterday = startOfDay(new Date(today - 12 * 3600_000));
  const hm = `${two(at.getHours())}:${two(at.getMinutes())}`;
  if (startOfDay(at) === today) return hm;
  if (t >= yesterday && t < today) return `${yesterdayWord}${hm}`;
  const md = `${two(at.getMonth() + 1)}-${two(at.getDate())}`;
  if (at.getFullYear() === new Date(now).getFullYear()) return `${md} ${hm}`;
  return `${at.getFullYear()}-${md} ${hm}`;
}
