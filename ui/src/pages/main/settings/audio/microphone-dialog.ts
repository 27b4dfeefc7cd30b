// The microphone dialog: every input device with a live level meter fed by the program's level
// probe, and the choice stored as the mic_device_id preference. Only one probe runs in the whole
// main window: opening the dialog stops the other pages' probes, and every start and stop of the
// dialog's own probe goes through one queue, so a stop never overtakes a start. Each opening (and
// each reload) is a new generation; answers that belong to an older one are dropped. Device names
// are always set as text, never as markup.
import { t } from '../../../../lib/i18n';
import type { IpcEvent, UnlistenFn } from '../../../../lib/ipc';
import type { SettingsGroupContext } from '../group-host';
import { METER_BARS, MeterAnimation, litBars, type FrameScheduler, browserFrames } from './meter';

export const SILENCE_TIMEOUT_MS = 4000;
export const ACTIVITY_PEAK = 0.1;
export const TOAST_OK = 'MIC_OK';
export const TOAST_ERR = 'MIC_ERR';
export const PROBE_LEVEL_EVENT = 'microphone_probe_level';
const OK_MARK = '✅ ';
const CHOSEN_MARK = '🟢 ';
const TITLE_MARK = '🎙 ';

/** A device as list_audio_input_devices answers it. */
export interface AudioInputDevice {
  id: string;
  name: string;
  display_name?: string | null;
  manufacturer?: string | null;
  interface_type?: string | null;
  is_default?: boolean;
}

interface ProbeLevel {
  probe_id: number;
  level: number;
  peak: number;
}

type Status = 'probing' | 'active' | 'silent' | 'error';

const CONNECTION_KEYS: Readonly<Record<string, string>> = {
  built_in: 'settings.mic.connection.builtIn',
  usb: 'settings.mic.connection.usb',
  bluetooth: 'settings.mic.connection.bluetooth',
  virtual: 'settings.mic.connection.virtual',
  aggregate: 'settings.mic.connection.aggregate',
  network: 'settings.mic.connection.network',
  thunderbolt: 'settings.mic.connection.thunderbolt',
};

// The system-default item's id in the list; it probes and stores null.
const SYSTEM_DEFAULT_ID = '';
/** The shell renders the picker's place hidden; the dialog fills it. */
export const PICKER_ID = 'microphone-modal-backdrop';

// The page's one picker: the dialog made last in each document (the audio group's).
const pagePickers = new WeakMap<Document, MicrophoneDialog>();

/** Opens the page's picker (the home page's calibrate button, the onboarding's welcome step). */
export function openMicrophonePicker(doc: Document = document): void {
  pagePickers.get(doc)?.open();
}

/** Closes the page's picker when it is open (the settings dialog closing); true when it was. */
export function closeMicrophonePicker(doc: Document = document): boolean {
  const picker = pagePickers.get(doc);
  if (!picker?.isOpen) return false;
  picker.close();
  return true;
}

/** Another page's probe the dialog must stop while it is open (the home check, the onboarding step). */
export interface ProbeNeighbour {
  stop(): void;
  // After the dialog closed and its probe stopped; the neighbour decides whether to start again.
  resume?(): void;
}

const neighbours = new Set<ProbeNeighbour>();

/** Registers a neighbour probe; answers its removal. */
export function addProbeNeighbour(neighbour: ProbeNeighbour): () => void {
  neighbours.add(neighbour);
  return () => neighbours.delete(neighbour);
}

/** The item's label: display_name, else name. */
export function deviceLabel(device: AudioInputDevice): string {
  return device.display_name || device.name || t('settings.audio.micAuto');
}

/** The item's details, in order and only when present. */
export function deviceDetails(device: AudioInputDevice): string[] {
  const details: string[] = [];
  if (device.is_default) details.push(t('settings.mic.deviceDefault'));
  const connection = device.interface_type ? CONNECTION_KEYS[device.interface_type] : undefined;
  if (connection) details.push(t(connection));
  if (device.manufacturer) details.push(device.manufacturer);
  return details;
}

const errorText = (e: unknown): string => (e instanceof Error ? e.message : String(e));

/** The stored device id; null for the system default (an empty value counts as none). */
export function storedDevice(preferences: Record<string, unknown>): string | null {
  const id = preferences.mic_device_id;
  return typeof id === 'string' && id !== '' ? id : null;
}

// One opening's state; replaced by the next opening or reload, and dropped on close.
interface DialogState {
  generation: number;
  selected: string | null;
  probeId: number | null;
  status: Status;
  level: number;
  peak: number;
  starting: boolean;
  silenceTimer: ReturnType<typeof setTimeout> | null;
  unlisten: UnlistenFn | null;
  meter: MeterAnimation;
}

export interface MicrophoneDialogOptions {
  frames?: FrameScheduler;
  // Called with the new row text and the stored device after a successful choice.
  onChosen?: (rowText: string, deviceId: string | null) => void;
}

function el<K extends keyof HTMLElementTagNameMap>(
  doc: Document,
  tag: K,
  attrs: Record<string, string> = {},
  text?: string,
): HTMLElementTagNameMap[K] {
  const node = doc.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, value);
  if (text !== undefined) node.textContent = text;
  return node;
}

export class MicrophoneDialog {
  readonly backdrop: HTMLElement;
  private readonly doc: Document;
  private readonly list: HTMLElement;
  private readonly frames: FrameScheduler;
  private generation = 0;
  private state: DialogState | null = null;
  private queue: Promise<unknown> = Promise.resolve();
  private items = new Map<string, HTMLElement>();
  private storedId: string | null = null;
  private opened = false;
  // Escape anywhere in the page, unless a handler before it took the key (an open dictionary
  // form, a confirmation over the dialog): those mark it with preventDefault.
  private readonly onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Escape' || !this.isOpen || e.defaultPrevented) return;
    e.preventDefault();
    this.close();
  };

  constructor(
    host: HTMLElement,
    private readonly context: SettingsGroupContext,
    private readonly options: MicrophoneDialogOptions = {},
  ) {
    this.doc = host.ownerDocument;
    this.frames = options.frames ?? browserFrames;
    // The shell's empty place when there is one, so the page has one element of that id.
    const place = this.doc.getElementById(PICKER_ID);
    const adopt = place !== null && place.childElementCount === 0;
    this.backdrop = adopt ? place : el(this.doc, 'div', { id: PICKER_ID });
    this.backdrop.className = 'mic-backdrop';
    this.backdrop.hidden = true;
    const dialog = el(this.doc, 'div', { class: 'mic-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'mic-modal-title' });
    const header = el(this.doc, 'header', { class: 'mic-header' });
    header.append(
      el(this.doc, 'h2', { id: 'mic-modal-title' }, TITLE_MARK + t('settings.mic.modalTitle')),
      el(this.doc, 'button', { type: 'button', id: 'mic-modal-close', class: 'mic-close', 'aria-label': t('settings.mic.modalClose') }, '×'),
    );
    this.list = el(this.doc, 'div', { id: 'mic-device-list', class: 'mic-list', role: 'listbox' });
    const footer = el(this.doc, 'footer', { class: 'mic-actions' });
    footer.append(
      el(this.doc, 'button', { type: 'button', id: 'mic-refresh' }, t('settings.mic.refresh')),
      el(this.doc, 'button', { type: 'button', id: 'mic-use-default' }, t('settings.mic.useSystemDefault')),
      el(this.doc, 'button', { type: 'button', id: 'mic-use-selected', class: 'primary' }, t('settings.mic.useThisMic')),
    );
    dialog.append(header, el(this.doc, 'p', { class: 'mic-desc' }, t('settings.mic.modalDesc')), this.list, footer);
    this.backdrop.append(dialog);
    if (!adopt) host.append(this.backdrop);
    pagePickers.set(this.doc, this);

    this.backdrop.addEventListener('click', (e) => {
      if (e.target === this.backdrop) this.close();
    });
    header.querySelector('#mic-modal-close')!.addEventListener('click', () => this.close());
    footer.querySelector('#mic-refresh')!.addEventListener('click', () => void this.load());
    footer.querySelector('#mic-use-default')!.addEventListener('click', () => void this.useSystemDefault());
    footer.querySelector('#mic-use-selected')!.addEventListener('click', () => void this.useSelected());
    this.list.addEventListener('click', (e) => {
      const item = (e.target as Element).closest<HTMLElement>('.mic-item');
      if (item) void this.probe(this.idOf(item));
    });
    this.list.addEventListener('keydown', (e) => {
      const item = (e.target as Element).closest<HTMLElement>('.mic-item');
      if (!item || (e.key !== 'Enter' && e.key !== ' ')) return;
      e.preventDefault();
      void this.probe(this.idOf(item));
    });
  }

  // Its own flag: the frame may hide the element directly, and the close that follows must still
  // stop the probe.
  get isOpen(): boolean {
    return this.opened;
  }

  /** The device the open dialog has selected (null: the system default); undefined when closed. */
  get selection(): string | null | undefined {
    return this.state ? this.state.selected : undefined;
  }

  open(): void {
    for (const n of neighbours) n.stop();
    this.opened = true;
    this.backdrop.hidden = false;
    this.doc.addEventListener('keydown', this.onKey);
    void this.load();
  }

  /** Closes by any path; the probe stops through the queue, then the neighbours may start again. */
  close(): void {
    if (!this.isOpen) return;
    this.generation += 1;
    const stopped = this.stopProbe();
    this.opened = false;
    this.backdrop.hidden = true;
    this.doc.removeEventListener('keydown', this.onKey);
    void stopped.then(() => {
      for (const n of neighbours) n.resume?.();
    });
  }

  /** Marks the stored device; an open dialog showing another selection closes. */
  storedChanged(id: string | null): void {
    this.storedId = id;
    this.markStored();
    if (this.state && this.state.selected !== id) this.close();
  }

  // Loads the list (the opening and "refresh"): the selection returns to the stored device.
  private async load(): Promise<void> {
    const generation = ++this.generation;
    this.showPlaceholder(t('settings.mic.loading'));
    await this.stopProbe();
    if (!this.current(generation)) return;
    let devices: AudioInputDevice[];
    let preferences: Record<string, unknown>;
    try {
      [devices, preferences] = await Promise.all([
        this.context.invoke<AudioInputDevice[]>('list_audio_input_devices'),
        this.context.invoke<Record<string, unknown> | null>('get_preferences').then((p) => p ?? {}),
      ]);
    } catch (e) {
      if (!this.current(generation)) return;
      console.warn('[microphone] list failed', errorText(e));
      this.showPlaceholder(t('settings.mic.loadFailed'));
      return;
    }
    if (!this.current(generation)) return;
    this.storedId = storedDevice(preferences);
    this.render(Array.isArray(devices) ? devices : []);
    const state: DialogState = {
      generation,
      selected: this.storedId,
      probeId: null,
      status: 'probing',
      level: 0,
      peak: 0,
      starting: false,
      silenceTimer: null,
      unlisten: null,
      meter: new MeterAnimation((level) => this.drawMeter(state, level), this.frames),
    };
    this.state = state;
    try {
      state.unlisten = await this.context.listen<ProbeLevel>(PROBE_LEVEL_EVENT, (e) => this.onLevel(state, e));
    } catch (e) {
      console.warn('[microphone] listen probe events failed', errorText(e));
    }
    if (!this.current(generation) || this.state !== state) {
      state.unlisten?.();
      return;
    }
    await this.probe(this.storedId);
  }

  private current(generation: number): boolean {
    return generation === this.generation && this.isOpen;
  }

  // Runs a start or a stop after every one queued before it.
  private enqueue<T>(task: () => Promise<T>): Promise<T> {
    const run = this.queue.then(task);
    this.queue = run.catch(() => undefined);
    return run;
  }

  private stopCommand(): Promise<void> {
    return this.enqueue(() => this.context.invoke('stop_microphone_level_probe')).then(
      () => undefined,
      (e) => console.warn('[microphone] stop probe failed', errorText(e)),
    );
  }

  // Ends the current state: timer, meter, subscription, then the probe through the queue.
  private stopProbe(): Promise<void> {
    const state = this.state;
    if (!state) return this.queue.then(() => undefined);
    this.state = null;
    if (state.silenceTimer) clearTimeout(state.silenceTimer);
    state.meter.reset();
    state.unlisten?.();
    return this.stopCommand();
  }

  private async probe(id: string | null): Promise<void> {
    const state = this.state;
    if (!state || state.starting) return;
    state.starting = true;
    state.selected = id;
    // Read by the frame when another window changed the stored device.
    this.backdrop.dataset.selectedDevice = id ?? '';
    state.probeId = null;
    state.level = 0;
    state.peak = 0;
    if (state.silenceTimer) clearTimeout(state.silenceTimer);
    state.silenceTimer = null;
    state.meter.reset();
    this.clearItems();
    this.setStatus(state, 'probing');
    try {
      const probeId = await this.enqueue(() =>
        this.context.invoke<number>('start_microphone_level_probe', { deviceId: id }),
      );
      if (this.state !== state) {
        // Closed or reloaded meanwhile: this probe belongs to nobody.
        void this.stopCommand();
        return;
      }
      state.probeId = probeId;
      state.silenceTimer = setTimeout(() => {
        state.silenceTimer = null;
        if (this.state === state && state.status === 'probing') this.setStatus(state, 'silent');
      }, SILENCE_TIMEOUT_MS);
    } catch (e) {
      if (this.state !== state) return;
      console.warn('[microphone] start probe failed', errorText(e));
      state.probeId = null;
      state.meter.reset();
      this.setStatus(state, 'error');
    } finally {
      state.starting = false;
    }
  }

  private onLevel(state: DialogState, event: IpcEvent<ProbeLevel>): void {
    const p = event.payload;
    if (this.state !== state || state.probeId === null || !p || p.probe_id !== state.probeId) return;
    state.level = Number(p.level) || 0;
    state.peak = Number(p.peak) || 0;
    state.meter.setTarget(state.level);
    if ((state.status === 'probing' || state.status === 'silent') && state.peak >= ACTIVITY_PEAK) {
      if (state.silenceTimer) clearTimeout(state.silenceTimer);
      state.silenceTimer = null;
      this.setStatus(state, 'active');
    }
  }

  private async useSystemDefault(): Promise<void> {
    try {
      await this.context.invoke('set_microphone_device', { deviceId: null });
      this.context.preferences().mic_device_id = null;
      this.options.onChosen?.(CHOSEN_MARK + t('settings.audio.micAuto'), null);
      this.context.showToast(TOAST_OK, OK_MARK + t('settings.mic.toastSetSystemDefault'));
    } catch (e) {
      console.warn('[microphone] system default failed', errorText(e));
      this.context.showToast(TOAST_ERR, t('settings.mic.setFailed', { err: errorText(e) }));
    }
    this.close();
  }

  private async useSelected(): Promise<void> {
    const state = this.state;
    if (!state) return this.close();
    const id = state.selected;
    const item = this.items.get(id ?? SYSTEM_DEFAULT_ID);
    const name = item?.querySelector('.mic-item-label')?.textContent || t('settings.mic.systemDefault');
    try {
      await this.context.invoke('set_microphone_device', { deviceId: id });
      this.context.preferences().mic_device_id = id;
      this.options.onChosen?.(CHOSEN_MARK + name, id);
      this.context.showToast(TOAST_OK, OK_MARK + t('settings.mic.toastSet', { name }));
    } catch (e) {
      console.warn('[microphone] confirm failed', errorText(e));
      this.context.showToast(TOAST_ERR, t('settings.mic.setFailed', { err: errorText(e) }));
    }
    this.close();
  }

  // ---- drawing ----

  private showPlaceholder(text: string): void {
    this.items.clear();
    this.list.replaceChildren(el(this.doc, 'div', { class: 'mic-placeholder' }, text));
  }

  private render(devices: AudioInputDevice[]): void {
    this.items.clear();
    const rows = [
      this.item(SYSTEM_DEFAULT_ID, t('settings.audio.micAuto'), [t('settings.mic.followsSystem')]),
      ...devices.map((d) => this.item(d.id, deviceLabel(d), deviceDetails(d))),
    ];
    this.list.replaceChildren(...rows);
    this.markStored();
  }

  private item(id: string, label: string, details: string[]): HTMLElement {
    const item = el(this.doc, 'div', { class: 'mic-item', role: 'option', tabindex: '0', 'aria-selected': 'false' });
    item.dataset.deviceId = id;
    const text = el(this.doc, 'div', { class: 'mic-item-text' });
    text.append(el(this.doc, 'div', { class: 'mic-item-label' }, label));
    if (details.length > 0) text.append(el(this.doc, 'div', { class: 'mic-item-meta' }, details.join(' · ')));
    text.append(el(this.doc, 'div', { class: 'mic-item-status' }));
    const meter = el(this.doc, 'div', { class: 'mic-meter', 'aria-hidden': 'true' });
    for (let i = 0; i < METER_BARS; i++) meter.append(el(this.doc, 'span', { class: 'mic-meter-bar' }));
    item.append(text, meter);
    // Two devices never share an id; the first keeps it should a host list one twice.
    if (!this.items.has(id)) this.items.set(id, item);
    return item;
  }

  private idOf(item: HTMLElement): string | null {
    const id = item.dataset.deviceId ?? SYSTEM_DEFAULT_ID;
    return id === SYSTEM_DEFAULT_ID ? null : id;
  }

  private markStored(): void {
    const key = this.storedId ?? SYSTEM_DEFAULT_ID;
    for (const [id, item] of this.items) item.classList.toggle('stored', id === key);
  }

  private selectedItem(state: DialogState): HTMLElement | undefined {
    return this.items.get(state.selected ?? SYSTEM_DEFAULT_ID);
  }

  private clearItems(): void {
    for (const item of this.items.values()) {
      item.classList.remove('active');
      item.setAttribute('aria-selected', 'false');
      item.querySelector('.mic-item-status')!.textContent = '';
      item.dataset.status = '';
      this.light(item, 0);
    }
  }

  private setStatus(state: DialogState, status: Status): void {
    state.status = status;
    const item = this.selectedItem(state);
    if (!item) return;
    item.classList.add('active');
    item.setAttribute('aria-selected', 'true');
    item.dataset.status = status;
    const label = item.querySelector('.mic-item-label')?.textContent || t('settings.mic.deviceFallback');
    const text: Record<Status, string> = {
      probing: t('settings.mic.probing'),
      active: t('settings.mic.active'),
      silent: t('settings.mic.silent', { name: label }),
      error: t('settings.mic.error'),
    };
    item.querySelector('.mic-item-status')!.textContent = text[status];
  }

  private drawMeter(state: DialogState, level: number): void {
    const item = this.selectedItem(state);
    if (item) this.light(item, level);
  }

  private light(item: HTMLElement, level: number): void {
    const meter = item.querySelector<HTMLElement>('.mic-meter');
    if (!meter) return;
    meter.dataset.level = level.toFixed(3);
    const lit = litBars(level);
    meter.querySelectorAll('.mic-meter-bar').forEach((bar, i) => bar.classList.toggle('lit', i < lit));
  }
}
