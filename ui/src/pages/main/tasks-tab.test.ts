import { beforeEach, describe, expect, it } from 'vitest';

import { setLocale } from '../../lib/i18n';
import { listenForTasksTab } from './tasks-tab';

// A frame with two sections, home active, and a settings dialog open over them.
function frame(): void {
  document.body.innerHTML = `
    <nav><button id="tab-home-btn" data-tab="home" class="active"></button><button id="tab-tasks-btn" data-tab="tasks"></button></nav>
    <main id="main-area" data-active-tab="home"><h1 id="top-bar-title">首页</h1>
      <section id="tab-home" class="tab-content active"></section><section id="tab-tasks" class="tab-content"></section></main>
    <div id="settings-modal-backdrop"></div>`;
}

describe('switch_to_tasks_tab', () => {
  let calls: string[];
  let handler: (() => void) | undefined;
  let restoreFails: boolean;
  const invoke = async <T>(cmd: string): Promise<T> => {
    calls.push(cmd);
    if (restoreFails) throw new Error('command restore_main_window_from_main is not built yet');
    return null as T;
  };
  const listen = async (event: string, h: (e: { event: string; payload: unknown; source: string | null }) => void) => {
    calls.push(`listen ${event}`);
    handler = () => h({ event, payload: null, source: null });
    return () => {};
  };

  beforeEach(async () => {
    frame();
    calls = [];
    restoreFails = false;
    await setLocale('zh-CN');
    await listenForTasksTab(document, invoke, listen);
  });

  const switched = () => ({
    buttons: [...document.querySelectorAll('[data-tab].active')].map((b) => b.id),
    contents: [...document.querySelectorAll('.tab-content.active')].map((c) => c.id),
    tab: document.getElementById('main-area')!.dataset.activeTab,
    title: document.getElementById('top-bar-title')!.textContent,
  });
  const expected = { buttons: ['tab-tasks-btn'], contents: ['tab-tasks'], tab: 'tasks', title: '词典' };

  it('restores the window, then shows the tasks section behind an open settings dialog', async () => {
    handler!();
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual(['listen switch_to_tasks_tab', 'restore_main_window_from_main']);
    expect(switched()).toEqual(expected);
    expect(document.getElementById('settings-modal-backdrop')).not.toBeNull();
    // A second event changes nothing visible.
    handler!();
    await new Promise((r) => setTimeout(r, 0));
    expect(switched()).toEqual(expected);
  });

  it('switches all the same when the restore fails, with the title in the current locale', async () => {
    restoreFails = true;
    await setLocale('en-US');
    handler!();
    await new Promise((r) => setTimeout(r, 0));
    expect(switched()).toEqual({ ...expected, title: 'Dictionary' });
  });
});
