// When the next automatic update check is due and which version the user put off, kept in the
// page's local storage. The stored text is read again before every use, since another page load
// may have changed it; when the storage cannot be read the last good value stands in.
import { LocalStore, localStore } from '../../../lib/local-store';

// The key predates the "voxella_" prefix of the other keys; kept so stored schedules still count.
export const SCHEDULE_KEY = 'voxella.update-schedule.v1';
const MAX_VERSION_LENGTH = 128;

export interface UpdateSchedule {
  /** Earliest time (ms since the epoch) of the next start-up or background check. */
  nextCheckAt: number;
  /** The version answered "Later", or null. */
  deferredVersion: string | null;
  /** End of that deferral; 0 when no version is deferred. */
  deferredUntil: number;
}

export const DEFAULT_SCHEDULE: Readonly<UpdateSchedule> = { nextCheckAt: 0, deferredVersion: null, deferredUntil: 0 };

const isTime = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v >= 0;

/** The schedule a stored text stands for; anything unreadable gives the default. */
export function parseSchedule(text: string | null): UpdateSchedule {
  let raw: unknown;
  try {
    raw = text === null ? null : JSON.parse(text);
  } catch {
    raw = null;
  }
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return { ...DEFAULT_SCHEDULE };
  const r = raw as Record<string, unknown>;
  if (!isTime(r.nextCheckAt)) return { ...DEFAULT_SCHEDULE };
  const version =
    typeof r.deferredVersion === 'string' && r.deferredVersion.length >= 1 && r.deferredVersion.length <= MAX_VERSION_LENGTH
      ? r.deferredVersion
      : null;
  const until = version !== null && isTime(r.deferredUntil) ? r.deferredUntil : 0;
  return { nextCheckAt: r.nextCheckAt, deferredVersion: version, deferredUntil: until };
}

export class ScheduleStore {
  private lastGood: UpdateSchedule = { ...DEFAULT_SCHEDULE };

  constructor(private readonly store: LocalStore = localStore) {}

  read(): UpdateSchedule {
    const text = this.store.read(SCHEDULE_KEY);
    if (text === undefined) return { ...this.lastGood };
    this.lastGood = parseSchedule(text);
    return { ...this.lastGood };
  }

  write(schedule: UpdateSchedule): void {
    this.lastGood = { ...schedule };
    this.store.set(SCHEDULE_KEY, JSON.stringify(schedule));
  }

  /** Reads, applies `change` and writes back at once. */
  update(change: Partial<UpdateSchedule>): UpdateSchedule {
    const next = { ...this.read(), ...change };
    this.write(next);
    return next;
  }
}
