// @vitest-environment node
// The client against the fake backend program over TCP: the test decides how the stream is cut.
import { afterAll, beforeAll, beforeEach, describe as describeAll, expect, it } from 'vitest';
import { AgentRunClient, AgentRunTransportError, PLAIN_HTTP_TOKEN_TEXT, type AgentRunAccess } from './client';
import { frame, json, launcherPath, silent, startFakeBackend, stream, type FakeBackend } from './testing/fake-backend';

const describe = describeAll.skipIf(!launcherPath);

let service: FakeBackend;
beforeAll(async () => {
  if (launcherPath) service = await startFakeBackend();
});
beforeEach(async () => {
  await service?.forget();
});
afterAll(async () => {
  await service?.close();
});

const access = (over: Partial<AgentRunAccess> = {}): AgentRunAccess => ({
  baseUrl: () => service.base,
  agentToken: () => null,
  userToken: () => null,
  ...over,
});
const body = { instruction: 'hi', trace_id: 't1', parent_task_id: 'p1' };

async function collect(client: AgentRunClient, signal?: AbortSignal) {
  const events: unknown[] = [];
  const errors: string[] = [];
  await client.run(body, { onEvent: (e) => events.push(e), onTransportError: (e) => errors.push(e.message) }, signal);
  return { events, errors };
}

describe('event stream framing', () => {
  const enc = new TextEncoder();
  const multi = enc.encode('data: {"type":"text_delta","delta":"中"}\n\n');
  const cases: Array<{ name: string; chunks: Array<string | Uint8Array>; events: unknown[]; errors?: string[] }> = [
    {
      name: 'two data lines in one frame',
      chunks: ['data: {"type":"a"}\ndata: {"type":"b"}\n\n'],
      events: [{ type: 'a' }, { type: 'b' }],
    },
    { name: 'no space after the colon', chunks: ['data:{"type":"a"}\n\n'], events: [{ type: 'a' }] },
    { name: 'a last frame without the blank line', chunks: ['data: {"type":"a"}\n\ndata: {"type":"b"}'], events: [{ type: 'a' }, { type: 'b' }] },
    { name: 'a frame split across two writes', chunks: ['data: {"ty', 'pe":"a"}\n', '\ndata: {"type":"b"}\n\n'], events: [{ type: 'a' }, { type: 'b' }] },
    {
      name: 'a multi-byte character split across two writes',
      chunks: [multi.slice(0, 38), multi.slice(38)],
      events: [{ type: 'text_delta', delta: '中' }],
    },
    {
      name: 'event: and id: lines ignored',
      chunks: ['event: message\nid: 7\n: comment\ndata: {"type":"a"}\n\n'],
      events: [{ type: 'a' }],
    },
    {
      name: 'a malformed payload reported and reading goes on',
      chunks: [`data: ${'x'.repeat(100)}\n\n`, 'data: {"type":"b"}\n\n'],
      events: [{ type: 'b' }],
      errors: [`malformed SSE payload: ${'x'.repeat(80)}`],
    },
  ];
  it.each(cases)('$name', async ({ chunks, events, errors }) => {
    // The split of the multi-byte case really falls inside the character.
    expect(new TextDecoder().decode(multi.slice(0, 38)).endsWith('\uFFFD')).toBe(true);
    await service.route('POST', '/agent/run', stream(chunks));
    const got = await collect(new AgentRunClient(access()));
    expect(got.events).toEqual(events);
    expect(got.errors).toEqual(errors ?? []);
  });

  it('hands each event on before the next frame arrives', async () => {
    const g = service.gate();
    const seen: unknown[] = [];
    await service.route('POST', '/agent/run', stream([frame({ type: 'first' }), g.hold, frame({ type: 'second' })]));
    const done = new AgentRunClient(access()).run(body, {
      onEvent: (e) => {
        seen.push(e);
        if (e.type === 'first') void g.open();
      },
    });
    await done;
    expect(seen).toEqual([{ type: 'first' }, { type: 'second' }]);
  });
});

describe('stream endings and failures', () => {
  it('a non-2xx answer names the path and status with at most 500 characters of the body', async () => {
    await service.route('POST', '/agent/run', json(502, 'y'.repeat(900)));
    const err = await collect(new AgentRunClient(access())).catch((e) => e);
    expect(err).toBeInstanceOf(AgentRunTransportError);
    expect(err.message).toBe('/agent/run returned HTTP 502');
    expect(err.status).toBe(502);
    expect(err.snippet).toBe('y'.repeat(500));
  });

  it('a network failure gives its message; a cancelled call ends quietly', async () => {
    const dead = new AgentRunClient(access({ baseUrl: () => 'http://127.0.0.1:1' }));
    await expect(collect(dead)).rejects.toBeInstanceOf(AgentRunTransportError);

    const held = service.gate();
    await service.route('POST', '/agent/run', stream([frame({ type: 'a' }), held.hold, frame({ type: 'late' })]));
    const ctl = new AbortController();
    const events: unknown[] = [];
    const run = new AgentRunClient(access()).run(body, { onEvent: (e) => (events.push(e), ctl.abort()) }, ctl.signal);
    await expect(run).resolves.toBeUndefined();
    await held.open();
    expect(events).toEqual([{ type: 'a' }]);
  });

  it('a cancellation before the answer ends the call quietly', async () => {
    await service.route('POST', '/agent/run', silent);
    const ctl = new AbortController();
    const run = new AgentRunClient(access()).run(body, { onEvent: () => {} }, ctl.signal);
    while ((await service.requests()).length === 0) await new Promise((r) => setTimeout(r, 5));
    ctl.abort();
    await expect(run).resolves.toBeUndefined();
  });
});

describe('requests', () => {
  it('joins the base and the path, adds the time zone, and sends the tokens asked for each time', async () => {
    await service.route('POST', '/agent/run', stream([]));
    let user = 'u1';
    const client = new AgentRunClient(access({ agentToken: () => '  ag  ', userToken: () => user }), { timeZone: () => 'Asia/Shanghai' });
    await collect(client);
    user = 'u2';
    await client.run({ ...body, tz: 'Europe/Paris' }, { onEvent: () => {} });
    const [first, second] = await service.requests();
    expect(first.path).toBe('/agent/run');
    expect(JSON.parse(first.body)).toEqual({ ...body, tz: 'Asia/Shanghai' });
    expect(first.headers['content-type']).toBe('application/json');
    expect(first.headers['x-agent-token']).toBe('ag');
    expect(first.headers.authorization).toBe('Bearer u1');
    expect(JSON.parse(second.body).tz).toBe('Europe/Paris');
    expect(second.headers.authorization).toBe('Bearer u2');
  });

  it.each([
    { name: 'a failing source', userToken: () => Promise.reject(new Error('no')), zone: 'Asia/Shanghai', tz: 'Asia/Shanghai' },
    { name: 'a blank token and an empty zone', userToken: () => '   ', zone: '', tz: undefined },
  ])('$name sends no Authorization', async ({ userToken, zone, tz }) => {
    await service.route('POST', '/agent/retry', stream([]));
    await new AgentRunClient(access({ userToken }), { timeZone: () => zone }).retry({ run_id: 'r' }, { onEvent: () => {} });
    const [sent] = await service.requests();
    expect(sent.headers.authorization).toBeUndefined();
    expect(sent.headers['x-agent-token']).toBeUndefined();
    expect(JSON.parse(sent.body).tz).toBe(tz);
  });

  it('takes the zone of the page by default', async () => {
    const saved = process.env.TZ;
    process.env.TZ = 'Asia/Shanghai';
    try {
      await service.route('POST', '/agent/run', stream([]));
      await collect(new AgentRunClient(access()));
      expect(JSON.parse((await service.requests())[0].body).tz).toBe('Asia/Shanghai');
    } finally {
      if (saved === undefined) delete process.env.TZ;
      else process.env.TZ = saved;
    }
  });

  it('never sends a token over plain http off this machine', async () => {
    const client = new AgentRunClient(access({ baseUrl: () => 'http://agent.example.test/api/', userToken: () => 'secret' }), {
      fetch: () => {
        throw new Error('must not be called');
      },
    });
    const err = await collect(client).catch((e) => e);
    expect(err.message).toBe(PLAIN_HTTP_TOKEN_TEXT);
    expect(err.message).not.toContain('secret');
  });

  it('abort, list runs and run snapshot: their answers and their errors', async () => {
    const client = new AgentRunClient(access());
    await service.route('POST', '/agent/abort', json(200, { ok: true }));
    await expect(client.abort({ run_id: 'r 1' })).resolves.toEqual({ ok: true });
    expect(JSON.parse((await service.requests())[0].body)).toEqual({ run_id: 'r 1' });
    await service.route('POST', '/agent/abort', json(404, { error: 'run_not_found' }));
    await expect(client.abort({ run_id: 'r' })).rejects.toThrow(/^run_not_found$/);
    await service.route('POST', '/agent/abort', json(500, 'oops'));
    await expect(client.abort({ run_id: 'r' })).rejects.toThrow(/^\/agent\/abort returned HTTP 500$/);
    const ctl = new AbortController();
    ctl.abort();
    await expect(client.abort({ run_id: 'r' }, ctl.signal)).rejects.toThrow(/^aborted$/);

    await service.route('GET', '/agent/runs', json(200, { ok: true, runs: [{ run_id: 'a' }] }));
    await expect(client.listRuns(5)).resolves.toEqual([{ run_id: 'a' }]);
    expect((await service.requests()).at(-1)!.path).toBe('/agent/runs?limit=5');
    await service.route('GET', '/agent/runs', json(200, { ok: false }));
    await expect(client.listRuns(5)).rejects.toThrow(/^\/agent\/runs returned unexpected payload$/);
    await service.route('GET', '/agent/runs', json(503, {}));
    await expect(client.listRuns(5)).rejects.toThrow(/^\/agent\/runs returned HTTP 503$/);

    await service.route('GET', '/agent/runs/a/b', json(200, { ok: true }));
    await service.route('GET', '/agent/runs/a%2Fb', json(200, { ok: true, run: { run_id: 'a/b' } }));
    await expect(client.runSnapshot('a/b')).resolves.toEqual({ run_id: 'a/b' });
    await service.route('GET', '/agent/runs/x', json(200, { ok: true }));
    await expect(client.runSnapshot('x')).rejects.toThrow(/^\/agent\/runs\/x returned unexpected payload$/);
    await service.route('GET', '/agent/runs/x', json(410, {}));
    await expect(client.runSnapshot('x')).rejects.toThrow(/^\/agent\/runs\/x returned HTTP 410$/);
  });
});
