// Whether and when the page looks for an update, asks the user, and installs it. One check runs
// at a time. Start-up and background checks stay silent unless they find something, never
// interrupt a running task and respect a 24-hour "Later" for the same version; manual checks
// report every outcome in a toast and ask regardless.
import { t } from '../../../lib/i18n';
import { Channel, invoke, isInsideProgram, listen, type UnlistenFn } from '../../../lib/ipc';
import { CONFIRM_OVERLAY_CLASS } from '../frame/confirm-dialog';
import type { ConfirmOptions, ToastLevel } from '../settings/group-host';
import { ProgressOverlay, cleanNotes, type DownloadEvent } from './progress';
import { ScheduleStore } from './schedule';

const MINUTE_MS = 60_000;
const HOUR_MS = 60 * MINUTE_MS;
export const NEXT_CHECK_MS = 6 * HOUR_MS;
export const FAILED_RETRY_MS = HOUR_MS;
export const BUSY_RETRY_MS = 5 * MINUTE_MS;
export const DEFER_MS = 24 * HOUR_MS;
export const TIMER_MIN_MS = MINUTE_MS;
export const TIMER_MAX_MS = 15 * MINUTE_MS;

export const WAKE_EVENT = 'background_update_wake';
const TOAST_CODE = 'UPDATE';
const ERROR_CODE = 'ERR_UPDATE';

export type CheckMode = 'startup' | 'background' | 'manual';
type Answer = 'declined' | 'busy' | 'installed';

/** What the updater's check answers for a newer release: a resource to be closed after use. */
export interface UpdateOffer {
  rid: number;
  version: string;
  currentVersion?: string;
  date?: string | null;
  body?: string;
}

export interface UpdateDeps {
  invoke: <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;
  listen: (event: string, handler: () => void) => Promise<UnlistenFn>;
  /** A channel for the download's messages. */
  channel: (onMessage: (message: DownloadEvent) => void) => unknown;
  insideProgram: () => boolean;
  now: () => number;
  doc: Document;
  showToast: (code: string, message: string, kind?: ToastLevel) => void;
  confirmDialog: (options: ConfirmOptions) => Promise<boolean>;
  restoreMainWindow: () => Promise<void>;
  schedule: ScheduleStore;
}

/** The scheduler's timer delay for a check due at `nextCheckAt`. */
export function timerDelay(nextCheckAt: number, now: number): number {
  return Math.min(TIMER_MAX_MS, Math.max(TIMER_MIN_MS, nextCheckAt - now));
}

export class UpdateChecks {
  private running = false;
  private scheduler: Scheduler | null = null;

  constructor(private readonly deps: UpdateDeps) {}

  /** True when the program reports no task running; any error counts as busy. */
  async isAppIdle(): Promise<boolean> {
    try {
      const status = await this.deps.invoke<{ current_state?: unknown } | null>('get_app_status');
      return status?.current_state === 'idle';
    } catch {
      return false;
    }
  }

  private dialogOpen(): boolean {
    return [...this.deps.doc.querySelectorAll<HTMLElement>(`.${CONFIRM_OVERLAY_CLASS}`)].some((el) => !el.hidden);
  }

  // Idle and nothing asked already. Asked once before the window is brought forward and again
  // after it; only the second answer counts, since bringing it forward takes time.
  private async isFree(): Promise<boolean> {
    await this.isAppIdle();
    await this.deps.restoreMainWindow();
    return (await this.isAppIdle()) && !this.dialogOpen();
  }

  async checkForUpdates(mode: CheckMode): Promise<void> {
    const d = this.deps;
    const manual = mode === 'manual';
    if (this.running) {
      if (manual) d.showToast(TOAST_CODE, t('update.checking'));
      return;
    }
    if (!d.insideProgram()) {
      // No check can run here: saying "latest version" would report a failure as success.
      if (manual) d.showToast(ERROR_CODE, t('update.failed'));
      return;
    }
    this.running = true;
    let now = d.now();
    try {
      const offer = await d.invoke<UpdateOffer | null>('plugin:updater|check');
      now = d.now();
      const schedule = { ...d.schedule.read(), nextCheckAt: now + NEXT_CHECK_MS };
      if (!offer) {
        d.schedule.write({ ...schedule, deferredVersion: null, deferredUntil: 0 });
        if (manual) d.showToast(TOAST_CODE, t('update.upToDate'));
        return;
      }
      d.schedule.write(schedule);
      const version = String(offer.version);
      if (!manual) {
        if (schedule.deferredVersion === version && now < schedule.deferredUntil) return this.release(offer);
        if (!(await this.isFree())) {
          d.schedule.update({ nextCheckAt: now + BUSY_RETRY_MS });
          return this.release(offer);
        }
      } else {
        await d.restoreMainWindow();
      }
      const answer = await this.askAndInstall(offer, !manual);
      if (answer === 'declined') d.schedule.update({ deferredVersion: version, deferredUntil: now + DEFER_MS });
      else if (answer === 'busy') d.schedule.update({ nextCheckAt: now + BUSY_RETRY_MS });
    } catch (e) {
      console.warn('[updater] check failed:', e);
      d.schedule.update({ nextCheckAt: now + FAILED_RETRY_MS });
      if (manual) d.showToast(ERROR_CODE, t('update.failed'));
    } finally {
      this.running = false;
    }
  }

  private async askAndInstall(offer: UpdateOffer, automatic: boolean): Promise<Answer> {
    const d = this.deps;
    let overlay: ProgressOverlay | null = null;
    try {
      const notes = cleanNotes(offer.body);
      const found = t('update.foundMessage', { version: String(offer.version) });
      const agreed = await d.confirmDialog({
        title: t('update.foundTitle'),
        message: notes ? `${found}\n\n${notes}` : found,
        confirmLabel: t('update.confirmInstall'),
        cancelLabel: t('update.later'),
      });
      if (!agreed) return 'declined';
      if (automatic && !(await this.isAppIdle())) return 'busy';
      const shown = new ProgressOverlay(d.doc);
      overlay = shown;
      await d.invoke('plugin:updater|download_and_install', {
        rid: offer.rid,
        onEvent: d.channel((message) => shown.handle(message)),
      });
      shown.installing();
      await d.invoke('plugin:process|restart');
      return 'installed';
    } finally {
      overlay?.remove();
      await this.release(offer);
    }
  }

  private async release(offer: UpdateOffer): Promise<void> {
    try {
      await this.deps.invoke('plugin:resources|close', { rid: offer.rid });
    } catch (e) {
      console.warn('[updater] releasing the update failed:', e);
    }
  }

  /** Runs the start-up check unless skipped, then (re)starts the scheduler. */
  startUpdateChecks(options: { skipStartupCheck?: boolean } = {}): void {
    if (!options.skipStartupCheck) void this.checkForUpdates('startup');
    this.scheduler?.stop();
    this.scheduler = new Scheduler(this.deps, () => this.checkForUpdates('background'));
    this.scheduler.start();
  }

  stopUpdateChecks(): void {
    this.scheduler?.stop();
    this.scheduler = null;
  }
}

// Runs background checks while one is due: on its timer, on the program's wake event, and when
// the window comes back into view.
class Scheduler {
  private stopped = false;
  private inProgress = false;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private unlisten: UnlistenFn | null = null;
  private readonly onFocus = () => {
    if (this.due()) void this.tick();
  };
  private readonly onVisible = () => {
    if (this.deps.doc.visibilityState === 'visible' && this.due()) void this.tick();
  };

  constructor(
    private readonly deps: UpdateDeps,
    private readonly check: () => Promise<void>,
  ) {}

  start(): void {
    const d = this.deps;
    if (!d.insideProgram()) return;
    d.listen(WAKE_EVENT, () => void this.tick()).then(
      (stop) => {
        if (this.stopped) stop();
        else this.unlisten = stop;
      },
      (e) => console.warn('[updater] the wake event is not heard; timer and window events only:', e),
    );
    d.doc.defaultView?.addEventListener('focus', this.onFocus);
    d.doc.addEventListener('visibilitychange', this.onVisible);
    this.arm();
  }

  stop(): void {
    this.stopped = true;
    clearTimeout(this.timer);
    this.unlisten?.();
    this.unlisten = null;
    this.deps.doc.defaultView?.removeEventListener('focus', this.onFocus);
    this.deps.doc.removeEventListener('visibilitychange', this.onVisible);
  }

  private due(): boolean {
    return this.deps.now() >= this.deps.schedule.read().nextCheckAt;
  }

  private arm(): void {
    clearTimeout(this.timer);
    const delay = timerDelay(this.deps.schedule.read().nextCheckAt, this.deps.now());
    this.timer = setTimeout(() => void this.tick(), delay);
  }

  private async tick(): Promise<void> {
    if (this.stopped || this.inProgress) return;
    if (!this.due()) return this.arm();
    clearTimeout(this.timer);
    this.inProgress = true;
    try {
      await this.check();
    } finally {
      this.inProgress = false;
      if (!this.stopped) this.arm();
    }
  }
}

/** The page's own update checks over the program's bridge. */
export function pageUpdateChecks(deps: Pick<UpdateDeps, 'showToast' | 'confirmDialog' | 'restoreMainWindow'>): UpdateChecks {
  return new UpdateChecks({
    invoke,
    listen: (event, handler) => listen(event, handler),
    channel: (onMessage) => new Channel<DownloadEvent>(onMessage),
    insideProgram: () => isInsideProgram(),
    now: () => Date.now(),
    doc: document,
    schedule: new ScheduleStore(),
    ...deps,
  });
}
