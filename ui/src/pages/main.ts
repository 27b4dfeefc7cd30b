import { loadLocale, setLocale, type Locale } from '../lib/i18n';
import { installFollowupKeyRouter } from '../lib/followup-router';
import { invoke, isInsideProgram, listen } from '../lib/ipc';
import { boot } from './common';
import { DictionaryView } from './main/dictionary/dictionary-view';
import type { DictionaryEntry } from './main/dictionary/entry-form';
import { mountFrameStandIn } from './main/frame-stand-in';
import { listenForTasksTab } from './main/tasks-tab';
import { standInFrame } from './main/frame-standins';
import { HistoryList } from './main/records/history-list';
import { RecordsView } from './main/records/records-view';
import type { HistoryListItem } from './main/records/card-model';
import './main/records/records.css';
// The settings groups register themselves with the settings dialog's host.
import './main/settings/audio/audio-group';

// This edition's region, and the language each region starts in.
const EDITION_REGION = 'cn';
const REGION_LOCALE: Readonly<Record<string, Locale>> = { cn: 'zh-CN', intl: 'en-US' };

// The page's one history list, read by the records view (and the home statistics once they exist).
export const historyList = new HistoryList();

// The records view, mounted beside the stand-in frame's tasks section until the window's frame
// (tabs, toasts, dialogs, settings) exists to host it; the frame then takes over the preference
// copy and the list's start-up load.
async function mountRecords(root: HTMLElement): Promise<void> {
  let preferences: Record<string, unknown> = {};
  try {
    preferences = (await invoke<Record<string, unknown> | null>('get_preferences')) ?? {};
  } catch (e) {
    console.warn('[main] get_preferences failed:', e);
  }
  const view = new RecordsView(historyList, standInFrame(root, () => preferences));
  root.append(view.root);
  try {
    await listen<HistoryListItem>('history_record_added', (e) => historyList.add(e.payload));
  } catch (e) {
    console.warn('[history] cannot follow new records:', e);
  }
  await historyList.load();
}

// A failed start-up listing shows an empty dictionary; the next change or event lists again.
async function firstDictionaryListing(): Promise<DictionaryEntry[]> {
  if (!isInsideProgram()) return [];
  try {
    const entries = await invoke<DictionaryEntry[]>('list_user_dictionary_entries');
    return Array.isArray(entries) ? entries : [];
  } catch {
    return [];
  }
}

// The main window does not follow locale_changed: it is the one that stores the language, and it
// reloads itself after a change.
async function start(): Promise<void> {
  const listing = firstDictionaryListing();
  // A first start shows the edition's language, whatever the system's, and stores it.
  const { stored } = await loadLocale();
  if (!stored) await setLocale(REGION_LOCALE[EDITION_REGION]);

  const root = document.getElementById('app');
  if (root) {
    const frame = mountFrameStandIn(root);
    const dictionary = new DictionaryView(frame.tasks, { invoke, listen, showToast: frame.showToast, confirm: frame.confirm });
    dictionary.setEntries(await listing);
    if (isInsideProgram()) {
      await dictionary.listenForChanges();
      await listenForTasksTab(document, invoke, listen);
    }
    const records = document.createElement('section');
    records.id = 'records-section';
    frame.tasks.after(records);
    if (isInsideProgram()) await mountRecords(records);
  }
  installFollowupKeyRouter({ tag: 'main' });
  if (root) root.dataset.shell = 'rendered';
}

boot('main');
void start();
