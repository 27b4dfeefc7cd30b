// The "tasks" section (the dictionary) brought to the front when the core asks for it: the
// window is restored first, then the section is activated as a click on its button would, except
// that an open settings dialog stays open with the new section behind it.
import type { EventHandler, UnlistenFn } from '../../lib/ipc';
import { activateSection } from './frame/navigation';

export const TASKS_TAB = 'tasks';
export const SWITCH_TO_TASKS_EVENT = 'switch_to_tasks_tab';
export { MAIN_AREA_ID, TOP_BAR_TITLE_ID } from './frame/navigation';

type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type Listen = (event: string, handler: EventHandler) => Promise<UnlistenFn>;

/** Restores the window (its failure is ignored) and shows the tasks section. */
export async function showTasksTab(doc: Document, invoke: Invoke): Promise<void> {
  try {
    await invoke('restore_main_window_from_main');
  } catch {
    // The section is switched all the same: the user sees it once the window comes back.
  }
  activateSection(doc, TASKS_TAB);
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
