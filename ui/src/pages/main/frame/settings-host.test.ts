import { beforeEach, describe, expect, it, vi } from 'vitest';

import { setLocale } from '../../../lib/i18n';
import { LocalStore } from '../../../lib/local-store';
import { registerSettingsGroup, type SettingsGroupContext } from '../settings/group-host';
import { MicrophoneDialog } from '../settings/audio/microphone-dialog';
import { AccountMenu } from './account-menu';
import { installCommunityDialog } from './community';
import { ACTIVE_GROUP_KEY, AUTOSTART_KEY, SettingsHost } from './settings-host';
import { renderShell } from './shell';

const events = vi.hoisted(() => [] as string[]);
const notices: Array<[string, unknown]> = [];

// A group as the settings helpers register one; mounted into its page's body.
registerSettingsGroup({
  id: 'privacy',
  mount(container, context) {
    container.textContent = 'privacy contents';
    events.push(`mount ${typeof context.showToast}`);
  },
  shown: () => void events.push('shown privacy'),
  closed: () => void events.push('closed privacy'),
});
registerSettingsGroup({ id: 'keys', mount: () => {}, closed: () => void events.push('closed keys') });

let autostart: () => Promise<boolean>;
let store: LocalStore;
let data: Map<string, string>;
let host: SettingsHost;

const escape = () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
const open = () => !document.getElementById('settings-modal-backdrop')!.hidden;
const activePage = () => [...document.querySelectorAll('.settings-page.active')].map((p) => p.id);
const activeButton = () => [...document.querySelectorAll('.settings-nav-btn.active')].map((b) => (b as HTMLElement).dataset.settingsGroup);
const settle = () => new Promise((r) => setTimeout(r, 0));

beforeEach(async () => {
  // The page has one host: the last test's goes with its Escape handler.
  host?.close();
  await setLocale('zh-CN');
  document.body.className = '';
  document.body.innerHTML = '<div id="app"></div>';
  renderShell(document.getElementById('app')!);
  events.length = 0;
  notices.length = 0;
  data = new Map();
  const storage = { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v) } as unknown as Storage;
  store = new LocalStore(() => storage);
  autostart = async () => true;
  const context = { showToast: () => {}, notify: (n: string, d: unknown) => void notices.push([n, d]) } as unknown as SettingsGroupContext;
  host = new SettingsHost({ doc: document, send: (async () => autostart()) as never, store, context });
  host.mountGroups();
  host.install();
});

describe('settings dialog host', () => {
  it('builds the twelve pages in order; a group with nothing registered keeps an empty body', () => {
    expect([...document.querySelectorAll<HTMLElement>('.settings-nav-btn')].map((b) => b.dataset.settingsGroup)).toEqual([
      'keys', 'mouse', 'hardware', 'language', 'audio', 'behavior', 'privacy', 'models', 'account', 'help', 'feedback', 'changelog',
    ]);
    expect(document.querySelector('.settings-nav-sep + .settings-nav-btn')!.getAttribute('data-settings-group')).toBe('account');
    expect(events).toEqual(['mount function']);
    expect(document.querySelector('#settings-page-privacy .settings-page-body')!.textContent).toBe('privacy contents');
    expect(document.querySelector('#settings-page-mouse .settings-page-body')!.childElementCount).toBe(0);
    expect(document.querySelector('#settings-page-mouse .settings-page-desc')!.textContent).not.toBe('');
    expect(document.querySelector('#settings-page-account .settings-page-head')).toBeNull();
  });

  it('the gear opens keys; "settings" and unknown ids mean keys; a group click is remembered', async () => {
    document.getElementById('open-settings-direct')!.click();
    expect([open(), activePage(), activeButton()]).toEqual([true, ['settings-page-keys'], ['keys']]);
    expect(document.body.classList.contains('settings-modal-open')).toBe(true);
    expect(document.getElementById('open-settings-direct')!.classList.contains('active')).toBe(true);
    expect(data.get(ACTIVE_GROUP_KEY)).toBe('settings');
    host.openGroup('no-such-group');
    expect(activePage()).toEqual(['settings-page-keys']);
    document.querySelector<HTMLElement>('.settings-nav-btn[data-settings-group="privacy"]')!.click();
    expect([activePage(), activeButton(), data.get(ACTIVE_GROUP_KEY)]).toEqual([['settings-page-privacy'], ['privacy'], 'privacy']);
    expect(events).toContain('shown privacy');
    host.close();
    host.openRemembered();
    expect(activePage()).toEqual(['settings-page-privacy']);
    await settle();
    expect([data.get(AUTOSTART_KEY), notices.at(-1)]).toEqual(['1', ['autostart_enabled_read', true]]);
  });

  it('mirrors a switched-off launch at login, and leaves it on a failed read', async () => {
    autostart = async () => false;
    host.openRemembered();
    await settle();
    expect(data.get(AUTOSTART_KEY)).toBe('0');
    host.close();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    autostart = async () => {
      throw new Error('command get_autostart_enabled is not built yet');
    };
    host.openRemembered();
    await settle();
    expect(data.get(AUTOSTART_KEY)).toBe('0');
    expect(warn.mock.calls[0][0]).toBe('[settings] get_autostart_enabled failed');
    warn.mockRestore();
  });

  it('Escape closes the microphone picker first, then the dialog; closing ends the groups and returns the focus', async () => {
    // The one picker, in the shell's place for it.
    const commands: string[] = [];
    const pickerContext = {
      invoke: async (cmd: string) => {
        commands.push(cmd);
        return cmd === 'list_audio_input_devices' ? [] : cmd === 'start_microphone_level_probe' ? 1 : null;
      },
      listen: async () => () => {},
      preferences: () => ({}),
    } as unknown as SettingsGroupContext;
    const dialog = new MicrophoneDialog(document.body, pickerContext);
    expect(document.querySelectorAll('#microphone-modal-backdrop')).toHaveLength(1);
    host.openGroup('privacy');
    dialog.open();
    await settle();
    const picker = document.getElementById('microphone-modal-backdrop')!;
    expect(picker.hidden).toBe(false);
    escape();
    expect([picker.hidden, open()]).toEqual([true, true]);
    await settle();
    expect(commands.at(-1)).toBe('stop_microphone_level_probe');
    // Closing the settings closes an open picker through its own close.
    dialog.open();
    await settle();
    host.close();
    expect(dialog.isOpen).toBe(false);
    events.length = 0;
    host.openGroup('privacy');
    escape();
    expect(open()).toBe(false);
    expect(events.filter((e) => e.startsWith('closed')).sort()).toEqual(['closed keys', 'closed privacy']);
    expect(document.body.classList.contains('settings-modal-open')).toBe(false);
    expect(document.activeElement).toBe(document.getElementById('open-settings-modal'));
    // The Escape handler went with the dialog.
    events.length = 0;
    escape();
    expect(events).toEqual([]);
  });

  it('closes on its close button and on the backdrop itself, not on a click inside', () => {
    host.openGroup('keys');
    document.querySelector<HTMLElement>('.settings-modal')!.click();
    expect(open()).toBe(true);
    document.getElementById('settings-modal-backdrop')!.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    expect(open()).toBe(false);
    host.openGroup('keys');
    document.getElementById('settings-modal-close')!.click();
    expect(open()).toBe(false);
  });
});

describe('account menu', () => {
  it('sits on the trigger, 8 px above it, at least 244 px wide, placed again on resize', () => {
    const trigger = document.getElementById('open-account-menu')!;
    let box = { left: 12, top: 500, width: 120 };
    trigger.getBoundingClientRect = () => ({ ...box, right: 0, bottom: 0, height: 30, x: 0, y: 0, toJSON: () => {} }) as DOMRect;
    Object.defineProperty(window, 'innerHeight', { value: 700, configurable: true });
    const opened: string[] = [];
    new AccountMenu(document, (g) => opened.push(g)).install();
    const popover = document.getElementById('account-menu-popover')!;
    trigger.click();
    expect([popover.hidden, popover.style.left, popover.style.bottom, popover.style.width]).toEqual([false, '12px', '208px', '244px']);
    expect([trigger.getAttribute('aria-expanded'), document.body.classList.contains('account-menu-open')]).toEqual(['true', true]);
    box = { left: 20, top: 400, width: 300 };
    window.dispatchEvent(new Event('resize'));
    expect([popover.style.left, popover.style.bottom, popover.style.width]).toEqual(['20px', '308px', '300px']);

    escape();
    expect(popover.hidden).toBe(true);
    trigger.click();
    document.getElementById('tab-home')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    expect(popover.hidden).toBe(true);
    for (const action of ['open-settings', 'open-version-notes', 'open-help', 'open-feedback', 'open-about']) {
      trigger.click();
      popover.querySelector<HTMLElement>(`[data-account-action="${action}"]`)!.click();
      expect(popover.hidden).toBe(true);
    }
    expect(opened).toEqual(['settings', 'changelog', 'help', 'feedback', 'changelog']);
    expect(trigger.getAttribute('aria-expanded')).toBe('false');
  });
});

describe('community dialog', () => {
  it('opens with the focus on its close control and closes every way, its Escape handler going too', () => {
    installCommunityDialog(document);
    const modal = document.getElementById('community-qr-modal')!;
    const opener = document.getElementById('open-community-qr')!;
    const closers: Array<() => void> = [
      () => modal.querySelector<HTMLElement>('.community-qr-close')!.click(),
      () => modal.querySelector<HTMLElement>('.community-qr-got-it')!.click(),
      () => modal.dispatchEvent(new MouseEvent('click', { bubbles: true })),
      escape,
    ];
    for (const close of closers) {
      opener.click();
      expect([modal.hidden, document.activeElement?.className]).toEqual([false, 'modal-close community-qr-close']);
      modal.querySelector<HTMLElement>('.community-steps')!.click();
      expect(modal.hidden).toBe(false);
      close();
      expect(modal.hidden).toBe(true);
    }
    expect(modal.querySelector('.community-steps li:nth-child(3) strong')).not.toBeNull();
    const removed = vi.spyOn(document, 'removeEventListener');
    opener.click();
    modal.querySelector<HTMLElement>('.community-qr-close')!.click();
    expect(removed.mock.calls.some(([type]) => type === 'keydown')).toBe(true);
  });
});
