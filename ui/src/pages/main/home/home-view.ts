// The home section, drawn once into its container by the frame and then updated in place: the
// ready banner with the live state and the slogan, the keyboard picture and its legend, the
// microphone check and the calibrate button, and the statistics line. It only reads the page's
// state; it stores nothing.
import { t } from '../../../lib/i18n';
import type { invoke as invokeFn, listen as listenFn } from '../../../lib/ipc';
import type { HistoryListItem } from '../records/card-model';
import { addProbeNeighbour } from '../settings/audio/microphone-dialog';
import { KEY_LEGEND_REFRESH } from '../settings/keys/keys-group';
import {
  KEYBOARD_ROWS,
  LEVEL_BARS,
  STAT_FLASH_MS,
  barOpacities,
  homeBindings,
  homeStats,
  keyHighlights,
  legendItems,
  sloganText,
  type HomeStats,
} from './home-model';
import { MicCheck, type CheckMode } from './mic-check';

/** What the frame gives the home page. */
export interface HomeContext {
  invoke: typeof invokeFn;
  listen: typeof listenFn;
  // The page's one preference copy.
  preferences(): Record<string, unknown>;
  // The page's one history list, as it is now.
  history(): readonly HistoryListItem[];
  onPreferencesSynced(keys: readonly string[], redraw: () => void): void;
  onNotice(name: string, hook: (detail?: unknown) => void): void;
  openMicrophonePicker(): void;
}

// The preference changes from elsewhere that change what the page shows.
export const HOME_SYNCED_KEYS = ['windows_keyboard_scheme', 'input_bindings'] as const;

type Tag = keyof HTMLElementTagNameMap;

export class HomePage {
  readonly check: MicCheck;
  private readonly doc: Document;
  private readonly slogan: HTMLElement;
  private readonly keyboard: HTMLElement;
  private readonly legend: HTMLElement;
  private readonly visualizer: HTMLButtonElement;
  private readonly hint: HTMLElement;
  private readonly bars: HTMLElement[] = [];
  private readonly total: HTMLElement;
  private readonly saved: HTMLElement;
  private readonly flashes = new Map<HTMLElement, ReturnType<typeof setTimeout>>();

  constructor(
    container: HTMLElement,
    private readonly context: HomeContext,
  ) {
    this.doc = container.ownerDocument;
    const root = this.el('div', 'home');

    const ready = this.el('div', 'home-ready');
    const pill = this.el('div', 'home-ready-pill');
    const dot = this.el('span', 'state-dot home-status-dot');
    dot.id = 'home-status-dot';
    dot.dataset.liveStateDot = '';
    const label = this.el('span', 'home-state-label');
    label.id = 'home-state-label';
    label.dataset.liveStateLabel = '';
    pill.append(dot, label);
    this.slogan = this.el('h2', 'home-slogan');
    this.slogan.id = 'home-slogan';
    ready.append(pill, this.slogan, this.el('p', 'home-slogan-sub', t('home.sloganSub')));

    const stage = this.el('div', 'home-keyboard-stage');
    this.keyboard = this.el('div', 'home-keyboard');
    this.keyboard.id = 'home-keyboard';
    this.keyboard.setAttribute('aria-hidden', 'true');
    this.legend = this.el('div', 'home-legend');
    this.legend.id = 'home-legend';
    stage.append(this.keyboard, this.legend);

    const mic = this.el('div', 'home-mic-card');
    this.visualizer = this.el('button', 'home-mic-visualizer');
    this.visualizer.type = 'button';
    this.visualizer.id = 'home-mic-visualizer';
    this.visualizer.setAttribute('aria-label', t('home.micTryAria'));
    this.hint = this.el('span', 'home-mic-hint');
    this.hint.id = 'home-mic-hint';
    const barBox = this.el('span', 'home-mic-bars');
    barBox.setAttribute('aria-hidden', 'true');
    for (let i = 0; i < LEVEL_BARS; i++) {
      const bar = this.el('span', 'home-mic-bar');
      this.bars.push(bar);
      barBox.append(bar);
    }
    this.visualizer.append(this.el('span', 'home-mic-dot'), this.hint, barBox);
    const calibrate = this.el('button', 'home-mic-calibrate', t('home.micCalibrate'));
    calibrate.type = 'button';
    calibrate.id = 'home-mic-calibrate';
    calibrate.title = t('home.micCalibrateTitle');
    mic.append(this.visualizer, calibrate);

    const stats = this.el('p', 'home-stats');
    this.total = this.el('span', 'home-stat-value');
    this.total.id = 'home-total-chars';
    this.saved = this.el('span', 'home-stat-value');
    this.saved.id = 'home-saved-time';
    stats.append(
      t('home.statsTotalPrefix'),
      ' ',
      this.total,
      ' ',
      t('home.charUnit'),
      ' · ',
      t('home.statsSavedPrefix'),
      ' ',
      this.saved,
    );

    root.append(ready, stage, mic, stats);
    container.replaceChildren(root);

    this.check = new MicCheck({
      invoke: context.invoke,
      listen: context.listen,
      show: (mode, hint) => this.showCheck(mode, hint),
      level: (level) => this.showLevel(level),
    });
    this.check.idle();
    this.refreshHome();
    const first = homeStats(context.history());
    this.total.textContent = first.total;
    this.saved.textContent = first.saved;

    this.visualizer.addEventListener('click', () => this.check.click());
    calibrate.addEventListener('click', () => {
      this.check.finish();
      context.openMicrophonePicker();
    });
    // A check never outlives the page being seen, nor the page itself.
    this.doc.addEventListener('visibilitychange', () => {
      if (this.doc.hidden) this.check.finish();
    });
    this.doc.defaultView?.addEventListener('pagehide', () => this.check.finish());
    // The picker needs the one probe: opening it ends the check.
    addProbeNeighbour({ stop: () => this.check.finish() });
    context.onPreferencesSynced(HOME_SYNCED_KEYS, () => this.refreshHome());
    // The keys group changed a binding, the trigger mode or the keyboard side.
    context.onNotice(KEY_LEGEND_REFRESH, () => this.refreshHome());
  }

  /** Slogan, keyboard and legend again from the preference copy. */
  refreshHome(): void {
    const prefs = this.context.preferences();
    const bindings = homeBindings(prefs);
    this.slogan.textContent = sloganText(prefs, bindings);
    this.drawKeyboard(keyHighlights(bindings));
    this.drawLegend(legendItems(bindings));
  }

  /** The two statistics again; a value whose text changed flashes, an unchanged one is left alone. */
  refreshHomeStats(items: readonly HistoryListItem[]): void {
    const next: HomeStats = homeStats(items);
    this.replace(this.total, next.total);
    this.replace(this.saved, next.saved);
  }

  private replace(node: HTMLElement, text: string): void {
    if (node.textContent === text) return;
    node.textContent = text;
    const running = this.flashes.get(node);
    if (running !== undefined) clearTimeout(running);
    node.classList.add('flash');
    this.flashes.set(
      node,
      setTimeout(() => {
        node.classList.remove('flash');
        this.flashes.delete(node);
      }, STAT_FLASH_MS),
    );
  }

  private drawKeyboard(lit: Map<string, string>): void {
    const rows = KEYBOARD_ROWS.map((row) => {
      const line = this.el('div', row.core ? 'home-kb-row core' : 'home-kb-row');
      for (const cell of row.cells) {
        const node = this.el('span', cell.label === null ? 'home-kb-gap' : 'home-kb-key', cell.label ?? undefined);
        node.style.flexGrow = String(cell.width);
        if (cell.label !== null) {
          node.dataset.key = cell.label;
          const role = lit.get(cell.label);
          if (role) node.dataset.role = role;
        }
        line.append(node);
      }
      return line;
    });
    this.keyboard.replaceChildren(...rows);
  }

  private drawLegend(items: ReturnType<typeof legendItems>): void {
    const nodes = items.map((item) => {
      const node = this.el('div', item.off ? 'home-legend-item off' : 'home-legend-item');
      node.dataset.role = item.role;
      const caps = this.el('span', 'home-legend-caps');
      item.chords.forEach((chord, i) => {
        if (i > 0) caps.append(this.el('span', 'home-legend-or', '/'));
        chord.forEach((name, j) => {
          if (j > 0) caps.append(this.el('span', 'home-legend-plus', '+'));
          caps.append(this.el('kbd', 'home-cap', name));
        });
      });
      node.append(caps, this.el('span', 'home-legend-label', item.label));
      if (item.tag) node.append(this.el('span', 'home-legend-tag', item.tag));
      return node;
    });
    this.legend.replaceChildren(...nodes);
  }

  private showCheck(mode: CheckMode, hint: string): void {
    this.visualizer.dataset.mode = mode;
    this.hint.textContent = hint;
  }

  private showLevel(level: number): void {
    barOpacities(level).forEach((opacity, i) => (this.bars[i].style.opacity = opacity));
  }

  private el<K extends Tag>(tag: K, className: string, text?: string): HTMLElementTagNameMap[K] {
    const node = this.doc.createElement(tag);
    node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }
}
