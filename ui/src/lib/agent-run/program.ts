// The card's access to the agent service through the program's commands: the base URL, the two
// tokens (asked again before every request, so a sign-in or sign-out takes effect at once), and
// the attached files' contents.

import { invoke } from '../ipc';
import type { AgentRunAccess, ContextUpload } from './client';

export function programAccess(): AgentRunAccess {
  return {
    baseUrl: () => invoke<string>('get_agent_proxy_base_url'),
    agentToken: () => invoke<string | null>('get_agent_proxy_token'),
    userToken: () => invoke<string | null>('get_proxy_user_token'),
  };
}

export function readContextFiles(paths: string[]): Promise<ContextUpload[]> {
  return invoke<ContextUpload[]>('read_context_files', { paths });
}
