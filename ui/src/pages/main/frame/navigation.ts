// Section navigation: one activation function for the section buttons and for the core's
// request to show the dictionary. It marks one button and one container active, records the
// section on the main area and titles the top bar.
import { t } from '../../../lib/i18n';
import { SECTIONS } from './sections';

export const MAIN_AREA_ID = 'main-area';
export const TOP_BAR_TITLE_ID = 'top-bar-title';
const NO_TITLE = 'VOXELLA';

type EnterHook = () => void;
const enterHooks = new Map<string, Set<EnterHook>>();

/** Runs `hook` each time section `id` is activated (plaza refreshes the reward here). */
export function onSectionEntered(id: string, hook: EnterHook): () => void {
  let hooks = enterHooks.get(id);
  if (!hooks) enterHooks.set(id, (hooks = new Set()));
  hooks.add(hook);
  return () => hooks.delete(hook);
}

export function sectionTitle(id: string): string {
  const section = SECTIONS.find((s) => s.id === id);
  return section ? t(section.labelKey) : NO_TITLE;
}

export function activateSection(doc: Document, id: string): void {
  for (const button of doc.querySelectorAll<HTMLElement>('[data-tab]')) {
    const on = button.dataset.tab === id;
    button.classList.toggle('active', on);
    if (on) button.setAttribute('aria-current', 'page');
    else button.removeAttribute('aria-current');
  }
  for (const content of doc.querySelectorAll('.tab-content')) content.classList.toggle('active', content.id === `tab-${id}`);
  const main = doc.getElementById(MAIN_AREA_ID);
  if (main) main.dataset.activeTab = id;
  const title = doc.getElementById(TOP_BAR_TITLE_ID);
  if (title) title.textContent = sectionTitle(id);
  for (const hook of enterHooks.get(id) ?? []) {
    try {
      hook();
    } catch (e) {
      console.warn(`[nav] entering ${id} failed:`, e);
    }
  }
}

/** Section buttons: an open settings dialog closes first (as its close button would). */
export function installSectionNavigation(doc: Document, closeSettings: () => void): void {
  for (const button of doc.querySelectorAll<HTMLElement>('[data-tab]')) {
    button.addEventListener('click', () => {
      closeSettings();
      activateSection(doc, button.dataset.tab ?? '');
    });
  }
}
