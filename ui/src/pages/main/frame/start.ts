// The main window's start, in its fixed order: the preference listener, the first loads, the
// language, the account session, the shell, preference synchronisation, onboarding, the tray's
// action bridge, the page-wide handlers, the update checks, and last the key router and the core
// events. Events sent before their listener exists are not replayed: the first loads stand in.
import { emit, emitTo, invoke, listen, type EventHandler } from '../../../lib/ipc';
import { getLocale, loadLocale, setLocale, t, type Locale } from '../../../lib/i18n';
import { filterTrayPreferenceChange } from '../../../lib/languages';
import { installFollowupKeyRouter } from '../../../lib/followup-router';
import { localStore } from '../../../lib/local-store';
import { DictionaryView } from '../dictionary/dictionary-view';
import type { DictionaryEntry } from '../dictionary/entry-form';
import type { HistoryListItem } from '../records/card-model';
import { HistoryList } from '../records/history-list';
import { RecordsView } from '../records/records-view';
import type { HomeContext } from '../home/home-view';
import { openMicrophonePicker } from '../settings/audio/microphone-dialog';
import { NOTICES, type ConfirmOptions, type SettingsGroupContext, type ToastLevel } from '../settings/group-host';
import { listenForTasksTab } from '../tasks-tab';
import { AccountMenu } from './account-menu';
import { MainWindowActionBridge } from './action-bridge';
import { installCommunityDialog } from './community';
import { confirmDialog as openConfirm } from './confirm-dialog';
import { copyText as copyWithFallbacks } from './copy-text';
import { frameHooks, type AccountClient } from './hooks';
import { LiveState, type StatusSnapshot } from './live-state';
import { installSectionNavigation, onSectionEntered } from './navigation';
import { PreferenceSync, microphoneLine, type Preferences } from './preference-sync';
import { RecentResults } from './recent-results';
import { SettingsHost, ensureDefaultAutostart } from './settings-host';
import { renderShell } from './shell';
import { toastsIn } from './toasts';

// This edition's region, and the language each region starts in.
const EDITION_REGION = 'cn';
const REGION_LOCALE: Readonly<Record<string, Locale>> = { cn: 'zh-CN', intl: 'en-US' };

/** The version this page was built as, shown when the program's status cannot be read. */
export const BUILD_VERSION: string = __APP_VERSION__;

export const DEFAULT_PREFERENCES: Readonly<Preferences> = {
  style_preference: 'standard',
  length_hint: 'normal',
  hotkey_main: 'ctrl+shift+space',
  mic_device_id: null,
  send_action_mode: 'enter',
  send_long_press_action: 'disabled',
  voice_trigger_mode: 'toggle',
};

// The page's state.
let preferences: Preferences = { ...DEFAULT_PREFERENCES };
let status: StatusSnapshot = {};
let appVersion = BUILD_VERSION;
let startLocale: Locale | null = null;
let accountClient: AccountClient | null = null;
let settings: SettingsHost | null = null;
let settle: () => void = () => {};
const settled = new Promise<void>((resolve) => (settle = resolve));

export const historyList = new HistoryList();
export const recentResults = new RecentResults();
export let dictionaryEntries: DictionaryEntry[] = [];
export const preferenceSync = new PreferenceSync({ get: () => preferences, set: (next) => (preferences = withDefaults(next)) });

export const currentPreferences = (): Preferences => preferences;
export const currentStatus = (): StatusSnapshot => status;
export const currentAppVersion = (): string => appVersion;
export const currentAccountClient = (): AccountClient | null => accountClient;
/** Resolves once the stored session was restored, whatever the outcome. */
export const sessionSettled = (): Promise<void> => settled;

export const showToast = (code: string, message: string, kind?: ToastLevel): void => toastsIn(document)(code, message, kind);
export const confirmDialog = (options: ConfirmOptions): Promise<boolean> => openConfirm(options, document);
export const copyText = (text: string): Promise<boolean> => copyWithFallbacks(text);
export function restoreMainWindow(): Promise<void> {
  return invoke('restore_main_window_from_main').then(
    () => undefined,
    () => undefined,
  );
}

// How long a card a link pointed at stays highlighted.
export const CARD_HIGHLIGHT_MS = 1600;
const highlightTimers = new WeakMap<Element, ReturnType<typeof setTimeout>>();

export function openSettingsGroup(group: string, card?: string): void {
  settings?.openGroup(group);
  if (!card) return;
  const target = document.querySelector(`[data-settings-card="${CSS.escape(card)}"]`);
  if (!target) return;
  target.scrollIntoView({ block: 'center' });
  clearTimeout(highlightTimers.get(target));
  target.classList.add('settings-card-highlight');
  highlightTimers.set(
    target,
    setTimeout(() => target.classList.remove('settings-card-highlight'), CARD_HIGHLIGHT_MS),
  );
}

/** After sign-in or onboarding: the page shows a language chosen meanwhile by reloading. */
export function reloadIfLocaleChanged(reload: () => void = () => location.reload()): void {
  if (startLocale !== null && getLocale() !== startLocale) reload();
}

// Page-wide notices between the groups and the views.
const notices = new Map<string, Set<(detail?: unknown) => void>>();
function notify(name: string, detail?: unknown): void {
  for (const hook of notices.get(name) ?? []) {
    try {
      hook(detail);
    } catch (e) {
      console.warn(`[notice] ${name} hook failed:`, e);
    }
  }
}
function onNotice(name: string, hook: (detail?: unknown) => void): void {
  let hooks = notices.get(name);
  if (!hooks) notices.set(name, (hooks = new Set()));
  hooks.add(hook);
}

function withDefaults(read: Preferences): Preferences {
  return { ...read, voice_trigger_mode: read.voice_trigger_mode ?? 'toggle' };
}

async function listOr<T>(command: string, args?: Record<string, unknown>): Promise<T[]> {
  try {
    const got = await invoke<unknown>(command, args);
    return Array.isArray(got) ? (got as T[]) : [];
  } catch {
    return [];
  }
}

async function objectOr<T>(command: string): Promise<T | null> {
  try {
    const got = await invoke<unknown>(command);
    return got && typeof got === 'object' && !Array.isArray(got) ? (got as T) : null;
  } catch {
    return null;
  }
}

async function listenQuietly(event: string, handler: EventHandler): Promise<void> {
  try {
    await listen(event, handler);
  } catch {
    // The page works on without it.
  }
}

function groupContext(): SettingsGroupContext {
  return {
    invoke,
    listen,
    emit,
    emitTo,
    showToast,
    confirmDialog,
    preferences: currentPreferences,
    appVersion: currentAppVersion,
    onPreferencesSynced: (keys, redraw) => preferenceSync.onSynced(keys, redraw),
    notify,
    onNotice,
  };
}

function homeContext(doc: Document): HomeContext {
  return {
    invoke,
    listen,
    preferences: currentPreferences,
    history: () => historyList.items,
    onPreferencesSynced: (keys, redraw) => preferenceSync.onSynced(keys, redraw),
    onNotice,
    openMicrophonePicker: () => openMicrophonePicker(doc),
  };
}

// Steps 4 and 5: the account client, the version it reports, and the session restored behind.
function startAccount(): void {
  try {
    accountClient = frameHooks.createAccountClient();
  } catch (e) {
    console.warn('[account] cannot create the client:', e);
    accountClient = null;
  }
  const client = accountClient;
  if (client) {
    let reported: string | null = null;
    client.onUserChanged((user) => {
      if (!user) return;
      const pair = `${user.id}\n${appVersion}`;
      if (pair === reported) return;
      reported = pair;
      client.reportClientVersion(appVersion).catch(() => {
        reported = null;
      });
    });
  }
  const restoring = client ? client.restoreSession().catch(() => undefined) : Promise.resolve();
  void restoring.then(async () => {
    settle();
    try {
      await invoke('mark_voice_gate_ready', { authed: client?.currentUser() != null });
    } catch {
      // The voice gate opens by itself later.
    }
  });
}

// Step 6: the shell and what hangs on it.
function renderFrame(root: HTMLElement, doc: Document): void {
  const live = new LiveState(doc, status);
  renderShell(root);
  // The home section carries the live state too: drawn before the state is first shown.
  const home = doc.getElementById('tab-home');
  if (home) frameHooks.mountHome(home, homeContext(doc));
  live.render();
  if (typeof preferences.voice_language === 'string' && preferences.voice_language !== '') {
    preferences.voice_language = '';
    invoke('update_preference', { key: 'voice_language', value: '' }).catch(() => {});
  }
  liveState = live;

  settings = new SettingsHost({ doc, send: invoke, store: localStore, context: groupContext() });
  installSectionNavigation(doc, () => settings?.close());
  settings.install();
  new AccountMenu(doc, (group) => openSettingsGroup(group)).install();
  installCommunityDialog(doc);

  const plaza = doc.getElementById('tab-plaza');
  if (plaza) frameHooks.mountPlaza(plaza);
  onSectionEntered('plaza', () => frameHooks.refreshReward());

  const records = new RecordsView(historyList, {
    toast: (code, message) => showToast(code, message),
    confirm: (options) => confirmDialog(options),
    openSettingsGroup,
    preferences: currentPreferences,
  });
  doc.getElementById('tab-history')?.append(records.root);
  historyList.onChange((change, items) => {
    frameHooks.refreshHomeStats(items);
    if (change === 'added') frameHooks.refreshRewardThrottled();
  });
  recentResults.onChange(() => records.draw());
  onNotice(NOTICES.savingSwitched, (detail) => {
    // The group wrote the switch into the preference copy: the records show it at once.
    records.draw();
    if ((detail as { phase?: unknown } | undefined)?.phase !== 'saved') return;
    void historyList.reloadAfterSavingStored();
    void recentResults.reload();
  });
  onNotice(NOTICES.textsCleared, () => historyList.markTextsCleared());

  const tasks = doc.getElementById('tab-tasks');
  if (tasks) {
    dictionary = new DictionaryView(tasks, {
      invoke,
      listen,
      showToast: (code, message) => showToast(code, message),
      confirm: (message) => confirmDialog({ title: '', message, confirmLabel: t('common.delete'), danger: true }),
    });
    dictionary.setEntries(dictionaryEntries);
  }

  preferenceSync.onApplied(({ keys, preferences: next, devices }) => {
    if (!keys.includes('mic_device_id')) return;
    // An open picker showing another device closes through the audio group's redraw.
    notify(NOTICES.microphonesListed, { deviceId: next.mic_device_id ?? null, devices: devices ?? null, line: microphoneLine(next.mic_device_id, devices, t) });
  });
  settings.mountGroups();

  void listenQuietly('switch_to_provider_settings', () => openSettingsGroup('models'));
  // Nothing to guide on Windows: the permissions it names do not exist there.
  void listenQuietly('permission_guidance_requested', () => {});
  void ensureDefaultAutostart(preferences);
  // Read by the changelog and the account report; on the root for whoever inspects the page.
  root.dataset.appVersion = appVersion;
  root.dataset.shell = 'rendered';
}

let liveState: LiveState | null = null;
let dictionary: DictionaryView | null = null;

// The open-settings action from the tray: only for a signed-in, onboarded user with nothing
// in front of the settings and the settings not open already; otherwise dropped.
async function openSettingsFromTray(doc: Document): Promise<void> {
  await settled;
  const visible = (id: string) => {
    const el = doc.getElementById(id);
    return !!el && !el.hidden;
  };
  if (!accountClient?.currentUser()) return;
  if (preferences.onboarding_completed !== true) return;
  if (visible('signin-overlay') || visible('onboarding-overlay') || settings?.isOpen()) return;
  settings?.openRemembered();
}

function installPageHandlers(doc: Document): void {
  doc.getElementById('pending-banner')?.addEventListener('click', () => {
    invoke('resume_insert').catch((e) => console.warn('[resume_insert] failed:', e));
  });
  doc.addEventListener('click', (e) => {
    const target = e.target as Element | null;
    if (target?.closest?.('[data-action="check-update"]')) void frameHooks.checkForUpdates({ manual: true });
  });
}

async function startUpdates(): Promise<void> {
  let skip = false;
  try {
    skip = (await invoke<boolean>('is_login_item_launch')) === true;
  } catch {
    skip = false;
  }
  frameHooks.startUpdateChecks({ skipStartupCheck: skip });
}

async function listenToCore(doc: Document): Promise<void> {
  installFollowupKeyRouter({ tag: 'main' });
  await listenQuietly('task_state_changed', (e) => liveState?.taskStateChanged(e.payload));
  await listenQuietly('waiting_insert_changed', (e) => liveState?.waitingInsertChanged(e.payload));
  await listenQuietly('history_record_added', (e) => historyList.add(e.payload as HistoryListItem));
  await listenQuietly('recent_text_result_added', (e) => recentResults.added(e.payload));
  await listenForTasksTab(doc, invoke, listen);
  await dictionary?.listenForChanges();
}

export async function startMainWindow(doc: Document = document): Promise<void> {
  // 1.
  try {
    await listen('preferences_changed', (e) => {
      const change = filterTrayPreferenceChange(e.payload);
      if (change) void preferenceSync.sync(change.keys);
    });
  } catch (e) {
    console.warn('[preferences] install sync listener failed', e);
  }
  // 2.
  const [, readStatus, readPreferences, results, entries] = await Promise.all([
    historyList.load(),
    objectOr<StatusSnapshot>('get_app_status'),
    objectOr<Preferences>('get_preferences'),
    listOr<unknown>('list_recent_text_results'),
    listOr<DictionaryEntry>('list_user_dictionary_entries'),
  ]);
  status = readStatus ?? {};
  appVersion = typeof readStatus?.version === 'string' && readStatus.version ? readStatus.version : BUILD_VERSION;
  preferences = readPreferences ? withDefaults(readPreferences) : { ...DEFAULT_PREFERENCES };
  recentResults.replace(results);
  dictionaryEntries = entries;
  // 3. A first start shows the edition's language, whatever the system's, and stores it.
  const { stored } = await loadLocale();
  if (!stored) await setLocale(REGION_LOCALE[EDITION_REGION]);
  // 4, 5.
  startAccount();
  // 6.
  const root = doc.getElementById('app');
  if (!root) return;
  startLocale = getLocale();
  doc.documentElement.lang = startLocale;
  renderFrame(root, doc);
  // 7.
  void preferenceSync.markReady();
  // 8.
  frameHooks.startOnboardingGate();
  // 9.
  const bridge = new MainWindowActionBridge({
    send: invoke,
    subscribe: listen,
    openSettings: () => openSettingsFromTray(doc),
    checkUpdate: () => frameHooks.checkForUpdates({ manual: true }),
  });
  try {
    await bridge.install();
  } catch (e) {
    console.warn('[main-window-action] install bridge failed', e);
  }
  // 10.
  installPageHandlers(doc);
  // 11.
  await startUpdates();
  // 12.
  await listenToCore(doc);
}
