// The "tasks" section (the dictionary) brought to the front when the core asks for it: the
// window is restored first, then the section is activated as a click on its button would, except
// that an open settings dialog stays open with the new section behind it.
import { t } from '../../lib/i18n';
import type { EventHandler, UnlistenFn } from '../../lib/ipc';

export const TASKS_TAB = 'tasks';
export const TASKS_TITLE_KEY = 'settings.nav.dictionary';
export const SWITCH_TO_TASKS_EVENT = 'switch_to_tasks_tab';
/** The main area, which records the active section in its data-active-tab attribute. */
export const MAIN_AREA_ID = 'main-area';
export const TOP_BAR_TITLE_ID = 'top-bar-title';

type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type Listen = (event: string, handler: EventHandler) => Promise<UnlistenFn>;

/**
 * Marks section `id` (button `tab-{id}-btn`, container `tab-{id}`) as the only active one,
 * records it on the main area and shows `titleKey` as the top bar's title.
 */
export function activateSection(doc: Document, id: string, titleKey: string): void {
  for (const button of doc.querySelectorAll('[data-tab]')) button.classList.remove('active');
  for (const content of doc.querySelectorAll('.tab-content')) content.classList.remove('active');
  doc.getElementById(`tab-${id}-btn`)?.classList.add('active');
  doc.getElementById(`tab-${id}`)?.classList.add('active');
  const main = doc.getElementById(MAIN_AREA_ID);
  if (main) main.dataset.activeTab = id;
  const title = doc.getElementById(TOP_BAR_TITLE_ID);
  if (title) title.textContent = t(titleKey);
}

/** Restores the window (its failure is ignored) and shows the tasks section. */
export async function showTasksTab(doc: Document, invoke: Invoke): Promise<void> {
  try {
    await invoke('restore_main_window_from_main');
  } catch {
    // The section is switched all the same: the user sees it once the window comes back.
  }
  activateSection(doc, TASKS_TAB, TASKS_TITLE_KEY);
}

/** The page's one listener of the core's request; its payload is not read. */
export async function listenForTasksTab(doc: Document, invoke: Invoke, listen: Listen): Promise<UnlistenFn | null> {
  try {
    return await listen(SWITCH_TO_TASKS_EVENT, () => {
      void showTasksTab(doc, invoke);
    });
  } catch (e) {
    console.warn(`[main] cannot listen to ${SWITCH_TO_TASKS_EVENT}:`, e);
    return null;
  }
}
