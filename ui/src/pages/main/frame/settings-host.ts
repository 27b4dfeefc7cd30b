// The settings dialog as a host of the twelve groups. It is opened only through the hidden opener
// (which shows the remembered group); `openSettingsGroup` opens it when hidden and then shows the
// named group. Closing ends a key recording (the keys group's closed hook, which resumes the
// hotkeys), closes the microphone picker and returns the focus to the opener.
import { invoke } from '../../../lib/ipc';
import { localStore, type LocalStore } from '../../../lib/local-store';
import { closeMicrophonePicker } from '../settings/audio/microphone-dialog';
import { NOTICES, settingsGroup, type SettingsGroupContext, type SettingsGroupId } from '../settings/group-host';
import { SETTINGS_GROUPS, normaliseGroup } from './sections';

export const ACTIVE_GROUP_KEY = 'voxella_settings_active_group';
export const AUTOSTART_KEY = 'voxella_autostart';
/** The notice the behavior group follows to show the launch-at-login state the dialog read. */
export const AUTOSTART_READ_NOTICE = NOTICES.autostartRead;
const DEFAULT_GROUP = 'settings';
const BODY_FLAG = 'settings-modal-open';

export interface SettingsHostDeps {
  doc: Document;
  send: typeof invoke;
  store: LocalStore;
  context: SettingsGroupContext;
}

export class SettingsHost {
  private readonly doc: Document;
  private escape: ((e: KeyboardEvent) => void) | null = null;

  constructor(private readonly deps: SettingsHostDeps) {
    this.doc = deps.doc;
  }

  private get backdrop(): HTMLElement | null {
    return this.doc.getElementById('settings-modal-backdrop');
  }

  isOpen(): boolean {
    const b = this.backdrop;
    return !!b && !b.hidden;
  }

  /** Builds each registered group into its page; a group nobody registered keeps an empty body. */
  mountGroups(): void {
    for (const { id } of SETTINGS_GROUPS) {
      const group = settingsGroup(id);
      const body = this.doc.querySelector<HTMLElement>(`#settings-page-${id} .settings-page-body`);
      if (!group || !body) continue;
      try {
        group.mount(body, this.deps.context);
      } catch (e) {
        console.warn(`[settings] group ${id} failed to mount:`, e);
      }
    }
  }

  install(): void {
    const doc = this.doc;
    doc.getElementById('open-settings-modal')?.addEventListener('click', () => this.open());
    doc.getElementById('open-settings-direct')?.addEventListener('click', () => this.openGroup(DEFAULT_GROUP));
    doc.getElementById('settings-modal-close')?.addEventListener('click', () => this.close());
    this.backdrop?.addEventListener('click', (e) => {
      if (e.target === this.backdrop) this.close();
    });
    for (const button of doc.querySelectorAll<HTMLElement>('.settings-nav-btn[data-settings-group]')) {
      button.addEventListener('click', () => this.select(button.dataset.settingsGroup ?? ''));
    }
  }

  /** Opens the dialog if hidden (on the remembered group), then shows and remembers `group`. */
  openGroup(group: string): void {
    if (!this.isOpen()) this.doc.getElementById('open-settings-modal')?.click();
    this.select(group);
  }

  /** Opens the dialog on the remembered group, through the one opener. */
  openRemembered(): void {
    if (!this.isOpen()) this.doc.getElementById('open-settings-modal')?.click();
  }

  private select(group: string): void {
    this.show(group);
    this.deps.store.set(ACTIVE_GROUP_KEY, group);
  }

  private open(): void {
    const backdrop = this.backdrop;
    if (!backdrop || !backdrop.hidden) return;
    backdrop.hidden = false;
    this.doc.body.classList.add(BODY_FLAG);
    this.doc.getElementById('open-settings-direct')?.classList.add('active');
    this.escape = (e) => {
      if (e.key !== 'Escape') return;
      if (closeMicrophonePicker(this.doc)) return;
      this.close();
    };
    this.doc.addEventListener('keydown', this.escape);
    const view = this.doc.defaultView;
    const focus = () => this.doc.getElementById('settings-modal-close')?.focus();
    if (view?.requestAnimationFrame) view.requestAnimationFrame(focus);
    else focus();
    this.show(this.deps.store.get(ACTIVE_GROUP_KEY, DEFAULT_GROUP));
    void this.refreshAutostart();
  }

  close(): void {
    if (!this.isOpen()) return;
    for (const { id } of SETTINGS_GROUPS) {
      try {
        settingsGroup(id)?.closed?.();
      } catch (e) {
        console.warn(`[settings] group ${id} failed to close:`, e);
      }
    }
    closeMicrophonePicker(this.doc);
    this.backdrop!.hidden = true;
    this.doc.body.classList.remove(BODY_FLAG);
    this.doc.getElementById('open-settings-direct')?.classList.remove('active');
    if (this.escape) this.doc.removeEventListener('keydown', this.escape);
    this.escape = null;
    this.doc.getElementById('open-settings-modal')?.focus();
  }

  private show(requested: string): void {
    const id: SettingsGroupId = normaliseGroup(requested);
    for (const page of this.doc.querySelectorAll<HTMLElement>('.settings-page[data-settings-group]')) {
      page.classList.toggle('active', page.dataset.settingsGroup === id);
    }
    for (const button of this.doc.querySelectorAll<HTMLElement>('.settings-nav-btn[data-settings-group]')) {
      const on = button.dataset.settingsGroup === id;
      button.classList.toggle('active', on);
      if (on) button.setAttribute('aria-current', 'page');
      else button.removeAttribute('aria-current');
    }
    try {
      settingsGroup(id)?.shown?.();
    } catch (e) {
      console.warn(`[settings] group ${id} failed to show:`, e);
    }
  }

  private async refreshAutostart(): Promise<void> {
    let enabled: unknown;
    try {
      enabled = await this.deps.send<boolean>('get_autostart_enabled');
    } catch (e) {
      console.warn('[settings] get_autostart_enabled failed', e);
      return;
    }
    const on = enabled === true;
    this.deps.store.set(AUTOSTART_KEY, on ? '1' : '0');
    this.deps.context.notify(AUTOSTART_READ_NOTICE, on);
  }
}

/**
 * The first-run launch-at-login default, once per page load: turned on when nothing is stored
 * and onboarding has not been completed (after onboarding a missing value means the browser data
 * was cleared, and the user's own choice in the program stands). Stored "1" only on success, so
 * a failure is tried again at the next load; nothing happens when the storage cannot be read.
 */
export async function ensureDefaultAutostart(
  preferences: Record<string, unknown>,
  send: typeof invoke = invoke,
  store: LocalStore = localStore,
): Promise<void> {
  const stored = store.read(AUTOSTART_KEY);
  if (stored !== null) return;
  if (preferences.onboarding_completed === true) return;
  try {
    await send('set_autostart_enabled', { enabled: true });
  } catch (e) {
    console.warn('[settings] ensure default autostart failed', e);
    return;
  }
  store.set(AUTOSTART_KEY, '1');
}
