import { loadLocale, setLocale, type Locale } from '../lib/i18n';
import { installFollowupKeyRouter } from '../lib/followup-router';
import { invoke, isInsideProgram, listen } from '../lib/ipc';
import { boot } from './common';
import { standInFrame } from './main/frame-standins';
import { HistoryList } from './main/records/history-list';
import { RecordsView } from './main/records/records-view';
import type { HistoryListItem } from './main/records/card-model';
import './main/records/records.css';

// This edition's region, and the language each region starts in.
const EDITION_REGION = 'cn';
const REGION_LOCALE: Readonly<Record<string, Locale>> = { cn: 'zh-CN', intl: 'en-US' };

// The page's one history list, read by the records view (and the home statistics once they exist).
export const historyList = new HistoryList();

// The records view mounted straight into the page until the window's frame (tabs, toasts,
// dialogs, settings) exists to host it; the frame then takes over the preference copy and the
// list's start-up load.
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

// The main window does not follow locale_changed: it is the one that stores the language, and it
// reloads itself after a change.
async function start(): Promise<void> {
  // A first start shows the edition's language, whatever the system's, and stores it.
  const { stored } = await loadLocale();
  if (!stored) await setLocale(REGION_LOCALE[EDITION_REGION]);
  installFollowupKeyRouter({ tag: 'main' });
  const root = document.getElementById('app');
  if (root && isInsideProgram()) await mountRecords(root);
}

boot('main');
void start();
