// @vitest-environment node
// The card's access through the program's commands, against a real server over TCP.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startFakeService, stream, type FakeService } from './testing/fake-service';

const program = vi.hoisted(() => ({ answers: new Map<string, unknown>(), failing: new Set<string>(), calls: [] as Array<[string, unknown]> }));
vi.mock('../ipc', () => ({
  invoke: vi.fn(async (cmd: string, args?: unknown) => {
    program.calls.push([cmd, args]);
    if (program.failing.has(cmd)) throw new Error('not allowed');
    return program.answers.get(cmd) ?? null;
  }),
}));

import { AgentRunClient } from './client';
import { programAccess, readContextFiles } from './program';

let service: FakeService;
beforeEach(async () => {
  service = await startFakeService();
  program.answers.clear();
  program.failing.clear();
  program.calls = [];
  program.answers.set('get_agent_proxy_base_url', service.base);
});
afterEach(async () => {
  await service.close();
});

describe('the program access', () => {
  it('asks for both tokens before every request; a refused command sends none', async () => {
    service.route('/agent/retry', stream([]));
    const client = new AgentRunClient(programAccess(), { timeZone: () => '' });
    program.answers.set('get_agent_proxy_token', ' agent ');
    program.answers.set('get_proxy_user_token', 'first');
    await client.retry({ run_id: 'r' }, { onEvent: () => {} });
    program.answers.set('get_proxy_user_token', 'second');
    await client.retry({ run_id: 'r' }, { onEvent: () => {} });
    program.failing.add('get_proxy_user_token');
    program.failing.add('get_agent_proxy_token');
    await client.retry({ run_id: 'r' }, { onEvent: () => {} });
    expect(service.requests.map((r) => [r.headers['x-agent-token'], r.headers.authorization])).toEqual([
      ['agent', 'Bearer first'],
      ['agent', 'Bearer second'],
      [undefined, undefined],
    ]);
  });

  it('reads attachments with read_context_files', async () => {
    program.answers.set('read_context_files', [{ filename: 'a.txt', content_base64: 'YQ==' }]);
    await expect(readContextFiles(['C:\\a.txt'])).resolves.toEqual([{ filename: 'a.txt', content_base64: 'YQ==' }]);
    expect(program.calls).toContainEqual(['read_context_files', { paths: ['C:\\a.txt'] }]);
  });
});
