// A key recording on the whole page: key-down and key-up are taken ahead of every other handler
// (window, capture phase) and their default actions suppressed, so the keys being recorded
// neither type nor reach the page's own shortcuts. It reports Escape pressed first, and the codes
// in the order of their first press once every key is up again.
import { isModifierCode } from '../../../../lib/keys';

export interface CaptureHandlers {
  // Escape was the first key: the user abandons the recording.
  cancelled(): void;
  // Every key is up again; `codes` in the order of their first press.
  released(codes: string[]): void;
}

function modifierDown(code: string, e: KeyboardEvent): boolean {
  if (code.startsWith('Control')) return e.ctrlKey;
  if (code.startsWith('Alt')) return e.altKey;
  if (code.startsWith('Shift')) return e.shiftKey;
  if (code.startsWith('Meta')) return e.metaKey;
  return false;
}

export class KeyCapture {
  private held = new Set<string>();
  private order: string[] = [];
  private readonly onDown = (e: KeyboardEvent) => this.keyDown(e);
  private readonly onUp = (e: KeyboardEvent) => this.keyUp(e);
  private active = false;

  constructor(private readonly handlers: CaptureHandlers) {}

  start(): void {
    if (this.active) return;
    this.active = true;
    this.held.clear();
    this.order = [];
    window.addEventListener('keydown', this.onDown, true);
    window.addEventListener('keyup', this.onUp, true);
  }

  stop(): void {
    if (!this.active) return;
    this.active = false;
    window.removeEventListener('keydown', this.onDown, true);
    window.removeEventListener('keyup', this.onUp, true);
    this.held.clear();
    this.order = [];
  }

  get running(): boolean {
    return this.active;
  }

  private swallow(e: KeyboardEvent): void {
    e.preventDefault();
    e.stopImmediatePropagation();
  }

  private keyDown(e: KeyboardEvent): void {
    this.swallow(e);
    if (e.code === 'Escape' && this.order.length === 0) {
      this.handlers.cancelled();
      return;
    }
    if (e.repeat || !e.code) return;
    if (!this.held.has(e.code)) this.held.add(e.code);
    if (!this.order.includes(e.code)) this.order.push(e.code);
  }

  private keyUp(e: KeyboardEvent): void {
    this.swallow(e);
    if (!this.held.has(e.code)) return;
    this.held.delete(e.code);
    for (const code of [...this.held]) {
      if (isModifierCode(code) && !modifierDown(code, e)) this.held.delete(code);
    }
    // While the right Command key is down the system swallows the other keys' releases.
    if (e.code === 'MetaRight') {
      for (const code of [...this.held]) if (!isModifierCode(code)) this.held.delete(code);
    }
    if (this.held.size > 0) return;
    const codes = this.order;
    this.order = [];
    this.handlers.released(codes);
  }
}
