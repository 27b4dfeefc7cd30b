// A stand-in agent service for the suites: a real HTTP server on 127.0.0.1 whose answers the test
// writes chunk by chunk, so the client reads a real stream over TCP (split frames, held chunks,
// a close in the middle). It answers pages' cross-origin preflights as the service does.
import http from 'node:http';
import type { AddressInfo } from 'node:net';

export interface Recorded {
  method: string;
  path: string;
  headers: http.IncomingHttpHeaders;
  body: string;
}

export type Answer = (req: Recorded, res: http.ServerResponse) => void | Promise<void>;

export interface FakeService {
  base: string;
  requests: Recorded[];
  route(path: string, answer: Answer): void;
  close(): Promise<void>;
}

export const sseHead = { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' };

/** A frame of one event. */
export const frame = (event: unknown) => `data: ${JSON.stringify(event)}\n\n`;

/** Answers with the chunks written one by one, each flushed before the next. */
export const stream =
  (chunks: Array<string | Uint8Array>, end = true): Answer =>
  async (_req, res) => {
    res.writeHead(200, sseHead);
    res.flushHeaders();
    for (const c of chunks) {
      res.write(c);
      await new Promise((r) => setTimeout(r, 5));
    }
    if (end) res.end();
    else res.destroy();
  };

export const json =
  (status: number, body: unknown): Answer =>
  (_req, res) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(typeof body === 'string' ? body : JSON.stringify(body));
  };

/** A gate a held answer waits on until the test opens it. */
export function gate(): { wait: Promise<void>; open: () => void } {
  let open!: () => void;
  const wait = new Promise<void>((r) => (open = r));
  return { wait, open };
}

export async function startFakeService(): Promise<FakeService> {
  const routes = new Map<string, Answer>();
  const requests: Recorded[] = [];
  const sockets = new Set<import('node:net').Socket>();
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c: string) => (body += c));
    req.on('end', () => {
      const url = new URL(req.url ?? '/', 'http://127.0.0.1');
      const rec: Recorded = { method: req.method ?? '', path: url.pathname + url.search, headers: req.headers, body };
      requests.push(rec);
      // Pages call from their own origin: answer the preflight and name the origin on every answer.
      const origin = req.headers.origin;
      if (origin) {
        res.setHeader('Access-Control-Allow-Origin', origin);
        res.setHeader('Vary', 'Origin');
      }
      if (req.method === 'OPTIONS' && origin) {
        res.writeHead(204, {
          'Access-Control-Allow-Methods': 'GET, POST',
          'Access-Control-Allow-Headers': 'Authorization, X-Agent-Token, Content-Type',
          'Access-Control-Max-Age': '0',
        });
        res.end();
        return;
      }
      const answer = routes.get(url.pathname);
      if (!answer) {
        res.writeHead(404).end();
        return;
      }
      Promise.resolve(answer(rec, res)).catch(() => res.destroy());
    });
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address() as AddressInfo;
  return {
    base: `http://127.0.0.1:${port}/`,
    requests,
    route: (path, answer) => routes.set(path, answer),
    close: () =>
      new Promise<void>((r) => {
        for (const s of sockets) s.destroy();
        server.close(() => r());
      }),
  };
}
