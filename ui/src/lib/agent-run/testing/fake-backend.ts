// The suites' agent service: the C++ fake backend program (tests/support/fake_backend_launcher)
// over real TCP on 127.0.0.1, scripted through its control routes while it runs. Its streamed
// answers are written piece by piece, may hold at a gate until the test opens it, or close in the
// middle; it answers pages' cross-origin preflights.
//
// The program is built with the C++ tree (scripts/test.sh builds it before the pages' tests).
// Without it the suites that need it are skipped with the build line below; under CI a missing
// program is an error.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const repoRoot = fileURLToPath(new URL('../../../../..', import.meta.url));
const candidates = [process.env.VOXELLA_FAKE_BACKEND, `${repoRoot}build/default/fake_backend_launcher`].filter(
  (p): p is string => !!p,
);

/** The launcher's path, or null when it is not built. */
export const launcherPath: string | null = candidates.find((p) => existsSync(p)) ?? null;

if (!launcherPath) {
  const text =
    `fake_backend_launcher not built (looked for ${candidates.join(', ')}): ` +
    'build it first with `cmake --preset default && cmake --build build/default --target fake_backend_launcher`, ' +
    'or set VOXELLA_FAKE_BACKEND; the suites that need it are skipped';
  if (process.env.CI) throw new Error(text);
  console.warn(text);
}

export type Part = { kind: 'write'; data: string } | { kind: 'write'; hex: string } | { kind: 'hold'; gate: string } | { kind: 'close' };

export interface Answer {
  status?: number;
  body?: string;
  stall?: 'none' | 'before_head' | 'in_body' | 'close_in_body';
  stream?: Part[];
}

export interface Recorded {
  method: string;
  /** The target as sent: path and query. */
  path: string;
  /** Lower-case names, the first value of each. */
  headers: Record<string, string>;
  body: string;
}

/** A gate a streamed answer holds at (`hold` in its parts) until the test opens it. */
export interface Gate {
  hold: Part;
  open(): Promise<void>;
}

export interface FakeBackend {
  /** With one trailing "/", as a setting may carry it, so every call goes through the client's join. */
  base: string;
  /** Adds or replaces the answers of one route: given in order, the last one repeating. */
  route(method: 'GET' | 'POST', path: string, ...answers: Answer[]): Promise<void>;
  gate(): Gate;
  /** The requests since the last `forget` (the control requests left out). */
  requests(): Promise<Recorded[]>;
  /**
   * Starts the record afresh, so one program serves a whole suite (starting one per test costs a
   * tenth of a second). Routes stay until replaced: every test scripts the routes it calls.
   */
  forget(): Promise<void>;
  close(): Promise<void>;
}

/** A frame of one event. */
export const frame = (event: unknown) => `data: ${JSON.stringify(event)}\n\n`;

const hex = (bytes: Uint8Array) => [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');

/** A streamed answer: each piece written on its own, then the end, or a close in the middle. */
export const stream = (pieces: Array<string | Uint8Array | Part>, end = true): Answer => ({
  stream: [
    ...pieces.map((p): Part => (typeof p === 'string' ? { kind: 'write', data: p } : p instanceof Uint8Array ? { kind: 'write', hex: hex(p) } : p)),
    ...(end ? [] : [{ kind: 'close' } as const]),
  ],
});

export const json = (status: number, body: unknown): Answer => ({ status, body: typeof body === 'string' ? body : JSON.stringify(body) });

/** An answer that never sends its head: the client waits until it gives up. */
export const silent: Answer = { stall: 'before_head' };

let gates = 0;

export async function startFakeBackend(): Promise<FakeBackend> {
  if (!launcherPath) throw new Error('fake_backend_launcher not built');
  const proc = spawn(launcherPath, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let err = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (c: string) => (err += c));
  const exited = new Promise<void>((r) => proc.on('exit', () => r()));
  const origin = await new Promise<string>((resolve, reject) => {
    let out = '';
    proc.stdout.setEncoding('utf8');
    proc.stdout.on('data', (c: string) => {
      out += c;
      const m = /^listening (\S+)$/m.exec(out);
      if (m) resolve(m[1]);
    });
    proc.on('exit', (code) => reject(new Error(`fake backend exited with ${code}:\n${err}`)));
  });

  const control = async (path: string, body?: unknown) => {
    const res = await fetch(`${origin}/__fake/${path}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
    const text = await res.text();
    if (!res.ok) throw new Error(`fake backend ${path}: ${text}`);
    return JSON.parse(text) as unknown;
  };

  const recorded = async () => (await control('requests')) as Array<Recorded & { target: string }>;
  let forgotten = 0;

  return {
    base: `${origin}/`,
    route: async (method, path, ...answers) => void (await control('route', { method, path, responses: answers })),
    gate: () => {
      const name = `g${++gates}`;
      return { hold: { kind: 'hold', gate: name }, open: async () => void (await control('release', { gate: name })) };
    },
    requests: async () => (await recorded()).slice(forgotten).map(({ method, target, headers, body }) => ({ method, path: target, headers, body })),
    forget: async () => {
      forgotten = (await recorded()).length;
    },
    close: async () => {
      proc.stdin.end();
      await exited;
    },
  };
}
