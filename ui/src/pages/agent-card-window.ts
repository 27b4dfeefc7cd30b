// The agent card's own window: shown where the card belongs, hidden between tasks, toggled
// between its two sizes. Every step is a window command on this window alone; a step that fails
// is logged and the others still run, so a card is never left half shown without a trace.
import { emit, invoke } from '../lib/ipc';
import {
  AGENT_CARD_HEIGHT,
  AGENT_CARD_WIDTH,
  agentCardMaximizedRect,
  agentCardNormalRect,
  logicalWorkArea,
  type Rect,
} from '../lib/placement';

const LABEL = 'agent-card';
/** The last of the root's focus attempts, for a webview that takes the focus late. */
export const LATE_FOCUS_MS = 60;

export interface CardWindowOptions {
  /** The element that takes the keyboard focus when the card shows. */
  root: HTMLElement;
  frame?: (cb: () => void) => void;
  later?: (cb: () => void, ms: number) => void;
  /** Told after every maximise or restore. */
  onMaximized?: (on: boolean) => void;
}

const windowCommand = (name: string, args: Record<string, unknown> = {}) => invoke(`plugin:window|${name}`, { label: LABEL, ...args });

export class AgentCardWindow {
  private maximized = false;

  constructor(private readonly options: CardWindowOptions) {}

  get isMaximized(): boolean {
    return this.maximized;
  }

  async show(): Promise<void> {
    await this.step('unminimize', () => windowCommand('unminimize'));
    if (!this.maximized) await this.placeNormal();
    await this.step('show', () => windowCommand('show'));
    await this.step('activate_self_for_card', () => invoke('activate_self_for_card'));
    await this.step('set_focus', () => windowCommand('set_focus'));
    this.focusRoot();
    await this.step('agent_card_visibility', () => emit('agent_card_visibility', { visible: true }));
  }

  async hide(): Promise<void> {
    await this.step('hide', () => windowCommand('hide'));
    await this.step('agent_card_visibility', () => emit('agent_card_visibility', { visible: false }));
    // Only lets the foreground go back where it was; nothing to do when it cannot.
    await invoke('yield_activation_after_card_hide').catch(() => {});
  }

  async minimize(): Promise<void> {
    await this.step('minimize', () => windowCommand('minimize'));
  }

  /** Switches between the normal and the maximised rectangle of the current work area. */
  async toggleMaximize(): Promise<void> {
    const area = await this.workArea();
    if (!area) return;
    const on = !this.maximized;
    await this.setRect(on ? agentCardMaximizedRect(area) : agentCardNormalRect(area));
    this.maximized = on;
    this.options.onMaximized?.(on);
  }

  private async placeNormal(): Promise<void> {
    const area = await this.workArea();
    if (!area) {
      await this.step('set_size', () => windowCommand('set_size', { value: { Logical: { width: AGENT_CARD_WIDTH, height: AGENT_CARD_HEIGHT } } }));
      return;
    }
    await this.setRect(agentCardNormalRect(area));
  }

  private async setRect(r: Rect): Promise<void> {
    await this.step('set_size', () => windowCommand('set_size', { value: { Logical: { width: r.width, height: r.height } } }));
    await this.step('set_position', () => windowCommand('set_position', { value: { Logical: { x: r.x, y: r.y } } }));
  }

  private async workArea(): Promise<Rect | null> {
    try {
      const area = logicalWorkArea(await invoke('get_floating_work_area'));
      if (!area) console.warn('[agent-card] get_floating_work_area answered no usable area');
      return area;
    } catch (e) {
      console.warn('[agent-card] get_floating_work_area failed:', e);
      return null;
    }
  }

  // Now, on the next frame and a little later: the webview may hand the focus to the page only
  // after it is shown. An element the user already focused keeps it.
  private focusRoot(): void {
    const { root } = this.options;
    const frame = this.options.frame ?? ((cb) => void requestAnimationFrame(cb));
    const later = this.options.later ?? ((cb, ms) => void setTimeout(cb, ms));
    const focus = () => {
      const doc = root.ownerDocument;
      const active = doc.activeElement;
      if (active && active !== doc.body && active !== doc.documentElement) return;
      root.focus({ preventScroll: true });
    };
    focus();
    frame(focus);
    later(focus, LATE_FOCUS_MS);
  }

  private async step(what: string, run: () => Promise<unknown>): Promise<void> {
    try {
      await run();
    } catch (e) {
      console.error(`[agent-card] ${what} failed:`, e);
    }
  }
}
