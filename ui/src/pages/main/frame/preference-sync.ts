// Preference synchronisation: other windows (the tray popup) change a few preferences, and the
// core names the changed keys. The keys gather in a pending set; once the shell exists each
// gathering is applied by one pass at a time, in order. A pass takes the set, reads the
// preferences (and the microphones when the device changed) and applies them; on a failure its
// keys go back into the set for the next pass.
import { effectiveTranslationPair } from '../../../lib/languages';
import { invoke } from '../../../lib/ipc';
import { localStore, type LocalStore } from '../../../lib/local-store';

export type Preferences = Record<string, unknown>;

export interface AudioDevice {
  id?: unknown;
  name?: unknown;
  display_name?: unknown;
  [field: string]: unknown;
}

export interface PassResult {
  keys: readonly string[];
  preferences: Preferences;
  /** The microphones, when the pass read them (null when that read failed). */
  devices?: AudioDevice[] | null;
}

type Redraw = { keys: ReadonlySet<string>; redraw: () => void };

export const TRANSLATION_SOURCE_KEY = 'voxella_translation_source_language';
export const TRANSLATION_DESTINATION_KEY = 'voxella_translation_destination';
export const TRANSLATION_TARGET_KEY = 'voxella_translation_target';

export class PreferenceSync {
  private readonly pending = new Set<string>();
  private ready = false;
  private chain: Promise<void> = Promise.resolve();
  private readonly redraws: Redraw[] = [];
  private readonly appliers: Array<(result: PassResult) => void> = [];

  constructor(
    private readonly snapshot: { get(): Preferences; set(next: Preferences): void },
    private readonly send: typeof invoke = invoke,
    private readonly store: LocalStore = localStore,
  ) {}

  /** Keys changed elsewhere; applied now (after the shell exists) or at `markReady`. */
  sync(keys: readonly string[]): Promise<void> {
    for (const key of keys) this.pending.add(key);
    if (!this.ready) return Promise.resolve();
    return this.enqueue();
  }

  /** The shell is rendered: from now on keys are applied, starting with those that came before. */
  markReady(): Promise<void> {
    this.ready = true;
    return this.pending.size > 0 ? this.enqueue() : Promise.resolve();
  }

  /** Runs `redraw` after a pass that applied any of `keys` (the groups' and home page's hooks). */
  onSynced(keys: readonly string[], redraw: () => void): void {
    this.redraws.push({ keys: new Set(keys), redraw });
  }

  /** Runs `apply` after every pass, with what the pass read. */
  onApplied(apply: (result: PassResult) => void): void {
    this.appliers.push(apply);
  }

  /** The chain's end: resolves after every pass asked for so far. */
  settled(): Promise<void> {
    return this.chain;
  }

  private enqueue(): Promise<void> {
    this.chain = this.chain.then(() => this.pass());
    return this.chain;
  }

  private async pass(): Promise<void> {
    const keys = [...this.pending];
    this.pending.clear();
    if (keys.length === 0) return;
    let preferences: Preferences | null;
    let devices: AudioDevice[] | null | undefined;
    try {
      preferences = await this.send<Preferences | null>('get_preferences');
      if (!preferences || typeof preferences !== 'object') throw new Error('no preferences');
    } catch {
      for (const key of keys) this.pending.add(key);
      return;
    }
    if (keys.includes('mic_device_id')) {
      try {
        const listed = await this.send<unknown>('list_audio_input_devices');
        devices = Array.isArray(listed) ? (listed as AudioDevice[]) : null;
      } catch {
        devices = null;
      }
    }
    try {
      this.apply({ keys, preferences, devices });
    } catch (e) {
      for (const key of keys) this.pending.add(key);
      console.warn('[preferences] apply failed:', e);
    }
  }

  private apply(result: PassResult): void {
    this.snapshot.set(result.preferences);
    const keys = new Set(result.keys);
    if (keys.has('translation_source_language') || keys.has('translation_destination')) this.mirrorTranslation(result.preferences);
    for (const apply of this.appliers) apply(result);
    for (const { keys: wanted, redraw } of this.redraws) {
      if (![...wanted].some((k) => keys.has(k))) continue;
      try {
        redraw();
      } catch (e) {
        console.warn('[preferences] redraw failed:', e);
      }
    }
  }

  // The language group and the home page read the pair from these mirrors.
  private mirrorTranslation(preferences: Preferences): void {
    const merged = {
      translation_source_language: preferences.translation_source_language ?? this.store.get(TRANSLATION_SOURCE_KEY) ?? undefined,
      translation_destination: preferences.translation_destination ?? this.store.get(TRANSLATION_DESTINATION_KEY) ?? undefined,
      translation_target: preferences.translation_target ?? this.store.get(TRANSLATION_TARGET_KEY, 'zh_to_en'),
    };
    const pair = effectiveTranslationPair(merged);
    this.store.set(TRANSLATION_SOURCE_KEY, pair.source);
    this.store.set(TRANSLATION_DESTINATION_KEY, pair.destination);
  }
}

/** The audio group's current-microphone line for `deviceId` among `devices`. */
export function microphoneLine(deviceId: unknown, devices: AudioDevice[] | null | undefined, t: (key: string) => string): string {
  if (typeof deviceId !== 'string' || deviceId === '') return t('settings.audio.micAuto');
  const device = devices?.find((d) => d.id === deviceId);
  const name = device?.display_name ?? device?.name;
  return typeof name === 'string' && name ? name : t('settings.audio.micSelected');
}
