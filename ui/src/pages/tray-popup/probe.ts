// The microphone page's level probe: one probe for the device shown as selected, seven bars that
// follow its level, and every start and stop of the program's probe invoked one after the other,
// so a stop never overtakes the start it belongs to.
import type { EventHandler, UnlistenFn } from '../../lib/ipc';

export const PROBE_LEVEL_EVENT = 'microphone_probe_level';
export const BAR_REST = 0.12;
export const BAR_WEIGHTS: readonly number[] = [0.58, 0.86, 1, 0.72, 0.94, 0.64, 0.8];
export const BAR_SPEEDS: readonly number[] = [0.9, 0.55, 0.78, 0.45, 0.85, 0.6, 0.7];

type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type Listen = (event: string, handler: EventHandler) => Promise<UnlistenFn>;

interface ProbeRecord {
  key: string;
  probeId: number | null;
  unlisten: UnlistenFn | null;
}

const restingBars = (): number[] => BAR_WEIGHTS.map(() => BAR_REST);

/** One bar height as the meter's style value. */
export const barValue = (height: number): string => height.toFixed(3);

export class TrayLevelProbe {
  private record: ProbeRecord | null = null;
  private queue: Promise<unknown> = Promise.resolve();
  private heights: number[] = restingBars();

  constructor(
    private readonly invoke: Invoke,
    private readonly listen: Listen,
    // Called whenever the bars change, to redraw the meter.
    private readonly onBars: (bars: readonly number[]) => void,
  ) {}

  get bars(): readonly number[] {
    return this.heights;
  }

  /** The device the running probe listens to ("" for the system default), or null. */
  get deviceKey(): string | null {
    return this.record?.key ?? null;
  }

  /** Runs the probe for `key`, or none for null; the same key keeps the running probe. */
  want(key: string | null): void {
    if (key === null) this.stop();
    else if (this.record?.key === key) this.onBars(this.heights);
    else void this.start(key);
  }

  stop(): void {
    const r = this.record;
    this.heights = restingBars();
    if (!r) return;
    this.record = null;
    r.unlisten?.();
    r.unlisten = null;
    this.invokeStop();
    this.onBars(this.heights);
  }

  private invokeStop(): void {
    void this.enqueue(() => this.invoke('stop_microphone_level_probe')).catch(() => {});
  }

  // Each invocation waits until the one before it has settled.
  private enqueue<T>(task: () => Promise<T>): Promise<T> {
    const run = this.queue.then(task);
    this.queue = run.catch(() => undefined);
    return run;
  }

  private async start(key: string): Promise<void> {
    this.stop();
    const r: ProbeRecord = { key, probeId: null, unlisten: null };
    this.record = r;
    this.onBars(this.heights);
    try {
      const unlisten = await this.listen(PROBE_LEVEL_EVENT, (event) => this.onLevel(r, event.payload));
      if (this.record !== r) {
        unlisten();
        return;
      }
      r.unlisten = unlisten;
      const probeId = await this.enqueue(() => this.invoke<number>('start_microphone_level_probe', { deviceId: key === '' ? null : key }));
      // Replaced while starting: the stop that replaced it is queued after this start and ends
      // it. A second stop here could run after the next probe's start and end that one instead.
      if (this.record !== r) return;
      r.probeId = typeof probeId === 'number' && Number.isFinite(probeId) ? probeId : null;
    } catch (e) {
      console.warn('[tray-popup] level probe failed:', e);
      if (this.record === r) this.stop();
    }
  }

  private onLevel(r: ProbeRecord, payload: unknown): void {
    if (this.record !== r || r.probeId === null || typeof payload !== 'object' || payload === null) return;
    const { probe_id: probeId, level } = payload as { probe_id?: unknown; level?: unknown };
    if (typeof probeId !== 'number' || !Number.isFinite(probeId) || typeof level !== 'number' || !Number.isFinite(level)) return;
    if (probeId !== r.probeId) return;
    this.heights = this.heights.map((bar, i) => {
      const target = Math.min(1, Math.max(BAR_REST, level * BAR_WEIGHTS[i]));
      return bar + (target - bar) * BAR_SPEEDS[i];
    });
    this.onBars(this.heights);
  }
}
