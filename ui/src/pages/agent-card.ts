// The agent card window's page: hidden until the program hands it a task. It starts only inside
// the program and only when the user let the card take tasks over; then it hosts the run card,
// places and shows its own window, and routes the voice keys pressed while it has the focus.
import { AgentRunClient } from '../lib/agent-run/client';
import { installFollowupKeyRouter } from '../lib/followup-router';
import { invoke, isInsideProgram, listen } from '../lib/ipc';
import { AgentCardHost } from './agent-card-host';
import { AgentCardWindow } from './agent-card-window';
import { boot, startLocale } from './common';
import './agent-card.css';

const LABEL = 'agent-card';

async function takeoverActive(): Promise<boolean> {
  try {
    const prefs = await invoke<unknown>('get_preferences');
    return typeof prefs === 'object' && prefs !== null && (prefs as Record<string, unknown>).agent_takeover_active === true;
  } catch (e) {
    console.warn('[agent-card] get_preferences failed; the card stays off:', e);
    return false;
  }
}

const onMac = () => typeof navigator !== 'undefined' && /^Mac/.test(navigator.platform ?? '');

/** The page's start; resolves with the installed host, or null when the card stays off. */
export async function startAgentCard(doc: Document = document): Promise<AgentCardHost | null> {
  const root = doc.getElementById(LABEL);
  if (!root) {
    console.warn('[agent-card] missing #agent-card root; skipping install');
    return null;
  }
  let host: AgentCardHost | null = null;
  await startLocale(() => host?.relabel());
  if (!(await takeoverActive())) return null;

  let baseUrl: string;
  try {
    baseUrl = await invoke<string>('get_agent_proxy_base_url');
  } catch (e) {
    console.error('[agent-card] failed to resolve proxy base url:', e);
    return null;
  }
  let agentToken: string | null = null;
  try {
    const token = await invoke<unknown>('get_agent_proxy_token');
    agentToken = typeof token === 'string' ? token : null;
  } catch (e) {
    console.warn('[agent-card] get_agent_proxy_token failed; running without an agent token:', e);
  }
  const access = {
    baseUrl: () => baseUrl,
    agentToken: () => agentToken,
    userToken: () => invoke<string | null>('get_proxy_user_token'),
  };

  root.tabIndex = -1;
  let installed: AgentCardHost | null = null;
  const cardWindow = new AgentCardWindow({ root, onMaximized: (on) => installed?.setMaximized(on) });
  installed = new AgentCardHost({ root, window: cardWindow, access, client: new AgentRunClient(access) });
  host = installed;
  try {
    await listen('help_me_do_task_upsert', (event) => void installed.onTaskUpsert(event.payload));
    // Tasks are heard from here on.
    root.dataset.host = 'listening';
  } catch (e) {
    console.error('[agent-card] cannot hear help_me_do_task_upsert:', e);
  }
  if (!onMac()) installFollowupKeyRouter({ tag: LABEL });
  return installed;
}

boot(LABEL);
if (isInsideProgram()) void startAgentCard();
else void startLocale();
