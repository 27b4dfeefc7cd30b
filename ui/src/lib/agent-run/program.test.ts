// @vitest-environment node
// The card's access through the program's commands, against the fake backend program over TCP.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { launcherPath, startFakeBackend, stream, type FakeBackend } from './testing/fake-backend';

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

let service: FakeBackend;
beforeAll(async () => {
  if (launcherPath) service = await startFakeBackend();
});
afterAll(async () => {
  await service?.close();
});
beforeEach(async () => {
  await service?.forget();
  program.answers.clear();
  program.failing.clear();
  program.calls = [];
  program.answers.set('get_agent_proxy_base_url', service?.base);
});

describe('the program access', () => {
  it.skipIf(!launcherPath)('asks for both tokens before every request; a refused command sends none', async () => {
    await service.route('POST', '/agent/retry', stream([]));
    const client = new AgentRunClient(programAccess(), { timeZone: () => '' });
    program.answers.set('get_agent_proxy_token', ' agent ');
    program.answers.set('get_proxy_user_token', 'first');
    await client.retry({ run_id: 'r' }, { onEvent: () => {} });
    program.answers.set('get_proxy_user_token', 'second');
    await client.retry({ run_id: 'r' }, { onEvent: () => {} });
    program.failing.add('get_proxy_user_token');
    program.failing.add('get_agent_proxy_token');
    await client.retry({ run_id: 'r' }, { onEvent: () => {} });
    expect((await service.requests()).map((r) => [r.headers['x-agent-token'], r.headers.authorization])).toEqual([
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
