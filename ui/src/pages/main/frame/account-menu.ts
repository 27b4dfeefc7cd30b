// The account menu: a popover over the account trigger (its left edge on the trigger's, its
// bottom 8 px above the trigger, at least 244 px wide), placed again on every resize while open.
// It closes on a click outside, on Escape and when an action is chosen.
const GAP_PX = 8;
const MIN_WIDTH_PX = 244;
const BODY_FLAG = 'account-menu-open';

/** The settings group each navigation action opens. */
export const ACCOUNT_ACTION_GROUPS: Readonly<Record<string, string>> = {
  'open-settings': 'settings',
  'open-version-notes': 'changelog',
  'open-about': 'changelog',
  'open-help': 'help',
  'open-feedback': 'feedback',
};

export class AccountMenu {
  private listeners: Array<() => void> = [];

  constructor(
    private readonly doc: Document,
    private readonly openSettingsGroup: (group: string) => void,
  ) {}

  private get trigger(): HTMLElement | null {
    return this.doc.getElementById('open-account-menu');
  }

  private get popover(): HTMLElement | null {
    return this.doc.getElementById('account-menu-popover');
  }

  isOpen(): boolean {
    return this.popover?.hidden === false;
  }

  install(): void {
    this.trigger?.addEventListener('click', () => (this.isOpen() ? this.close() : this.open()));
    this.popover?.addEventListener('click', (e) => {
      const item = (e.target as Element | null)?.closest?.<HTMLElement>('[data-account-action]');
      const group = item ? ACCOUNT_ACTION_GROUPS[item.dataset.accountAction ?? ''] : undefined;
      if (!item) return;
      this.close();
      if (group) this.openSettingsGroup(group);
    });
  }

  /** Places the popover from the trigger's box and the window's height. */
  place(): void {
    const trigger = this.trigger;
    const popover = this.popover;
    const view = this.doc.defaultView;
    if (!trigger || !popover || !view) return;
    const box = trigger.getBoundingClientRect();
    popover.style.position = 'fixed';
    popover.style.left = `${box.left}px`;
    popover.style.bottom = `${view.innerHeight - box.top + GAP_PX}px`;
    popover.style.width = `${Math.max(MIN_WIDTH_PX, box.width)}px`;
  }

  open(): void {
    const popover = this.popover;
    const view = this.doc.defaultView;
    if (!popover || !view || this.isOpen()) return;
    popover.hidden = false;
    this.place();
    this.doc.body.classList.add(BODY_FLAG);
    this.trigger?.setAttribute('aria-expanded', 'true');
    const onDown = (e: MouseEvent) => {
      const target = e.target as Node | null;
      if (target && (popover.contains(target) || this.trigger?.contains(target))) return;
      this.close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') this.close();
    };
    const onResize = () => this.place();
    this.doc.addEventListener('mousedown', onDown);
    this.doc.addEventListener('keydown', onKey);
    view.addEventListener('resize', onResize);
    this.listeners = [
      () => this.doc.removeEventListener('mousedown', onDown),
      () => this.doc.removeEventListener('keydown', onKey),
      () => view.removeEventListener('resize', onResize),
    ];
  }

  close(): void {
    if (!this.isOpen()) return;
    this.popover!.hidden = true;
    this.doc.body.classList.remove(BODY_FLAG);
    this.trigger?.setAttribute('aria-expanded', 'false');
    for (const remove of this.listeners) remove();
    this.listeners = [];
  }
}
