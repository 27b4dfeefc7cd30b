// Test doubles of the program and the account service for the account tests: the program keeps
// the stored session and the handed-over token and logs every command; the service answers each
// path from a script and records each request.
import { vi } from 'vitest';

export const BASE = 'https://api.voxella.test/api';

export interface ProgramDouble {
  invoke: <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;
  log: Array<{ command: string; args?: Record<string, unknown> }>;
  stored: () => string | null;
  token: () => string | null;
  setStored(value: string | null): void;
  setToken(value: string | null): void;
  /** Makes a command fail (`times` calls, or every call). */
  fail(command: string, times?: number): void;
  /** Holds the next call of a command until the returned function is called. */
  hold(command: string): () => void;
  base: string;
  /** Answers of other commands. */
  answers: Map<string, (args?: Record<string, unknown>) => unknown>;
}

export function fakeProgram(base = BASE): ProgramDouble {
  let stored: string | null = null;
  let token: string | null = null;
  const failing = new Map<string, number>();
  const held = new Map<string, Promise<void>>();
  const p: ProgramDouble = {
    base,
    answers: new Map(),
    log: [],
    stored: () => stored,
    token: () => token,
    setStored: (v) => (stored = v),
    setToken: (v) => (token = v),
    fail: (command, times = Infinity) => void failing.set(command, times),
    hold(command) {
      let release!: () => void;
      held.set(command, new Promise<void>((r) => (release = r)));
      return () => release();
    },
    invoke: (async (command: string, args?: Record<string, unknown>) => {
      p.log.push({ command, args });
      const gate = held.get(command);
      if (gate) {
        held.delete(command);
        await gate;
      }
      const left = failing.get(command) ?? 0;
      if (left > 0) {
        failing.set(command, left - 1);
        throw new Error(`${command} failed`);
      }
      switch (command) {
        case 'get_agent_proxy_base_url':
          return p.base;
        case 'get_auth_value':
          return stored;
        case 'store_auth_value':
          stored = String(args?.value);
          return null;
        case 'remove_auth_value':
          stored = null;
          return null;
        case 'set_proxy_user_token':
          token = (args?.token as string | null) ?? null;
          return null;
        case 'get_proxy_user_token':
          return token;
        case 'plugin:opener|open_url':
          return null;
        default: {
          const answer = p.answers.get(command);
          if (!answer) throw new Error(`command ${command} not faked`);
          return answer(args);
        }
      }
    }) as ProgramDouble['invoke'],
  };
  return p;
}

export interface SeenRequest {
  url: string;
  path: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
  at: number;
}

type Reply = Response | Promise<Response>;
export type Route = (req: SeenRequest) => Reply;

export function json(status: number, body: unknown, headers: Record<string, string> = {}): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json', ...headers } });
}

/** A fetch answering each path with its route (a list is used in order, the last repeating). */
export function fakeService(routes: Record<string, Route | Route[]>) {
  const seen: SeenRequest[] = [];
  const used = new Map<string, number>();
  const fetch = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = String(input);
    const path = new URL(url).pathname.replace(/^\/api/, '');
    const headers: Record<string, string> = {};
    for (const [k, v] of Object.entries((init.headers ?? {}) as Record<string, string>)) headers[k.toLowerCase()] = v;
    const req: SeenRequest = {
      url,
      path,
      method: init.method ?? 'GET',
      headers,
      body: typeof init.body === 'string' ? JSON.parse(init.body) : undefined,
      at: Date.now(),
    };
    seen.push(req);
    const route = routes[path];
    if (!route) return new Response('no route', { status: 404 });
    const list = Array.isArray(route) ? route : [route];
    const n = used.get(path) ?? 0;
    used.set(path, n + 1);
    const reply = list[Math.min(n, list.length - 1)](req);
    const signal = init.signal;
    if (!signal) return reply;
    return new Promise<Response>((resolve, reject) => {
      if (signal.aborted) return reject(new DOMException('aborted', 'AbortError'));
      signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')), { once: true });
      Promise.resolve(reply).then(resolve, reject);
    });
  });
  return { fetch: fetch as unknown as typeof globalThis.fetch, seen, paths: () => seen.map((r) => r.path) };
}

export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const nowSeconds = () => Math.floor(Date.now() / 1000);

export function serverSession(over: { user?: Record<string, unknown>; [k: string]: unknown } = {}) {
  const { user, ...rest } = over;
  return {
    access_token: 'AT-server-1',
    refresh_token: 'RT-server-1',
    expires_at: nowSeconds() + 3600,
    ...rest,
    user: { id: 'user-0001abcdef', region: 'cn', plan: 'free', ...user },
  };
}

export function storedSessionText(over: Record<string, unknown> = {}, user: Record<string, unknown> = {}): string {
  return JSON.stringify({
    accessToken: 'AT-stored-0',
    refreshToken: 'RT-stored-0',
    expiresAt: Date.now() + 3_600_000,
    ...over,
    user: { id: 'user-0001abcdef', region: 'cn', plan: 'free', loginMethod: 'wechat', displayName: 'Old Name', avatarAvailable: true, avatarVersion: 3, ...user },
  });
}

export const AUTHORIZE_URL =
  'https://open.weixin.qq.com/connect/qrconnect?appid=wx_app-1&redirect_uri=https%3A%2F%2Fkestrelfin.cn%2Fauth%2Fwechat%2Fcallback&response_type=code&scope=snsapi_login&state=st-42#wechat_redirect';

export function wechatStart(over: Record<string, unknown> = {}) {
  return json(201, {
    ok: true,
    flow_id: 'flow-1',
    poll_secret: 'PS-secret-1',
    authorize_url: AUTHORIZE_URL,
    expires_at: nowSeconds() + 120,
    poll_interval_ms: 1000,
    ...over,
  });
}

export const pending = (over: Record<string, unknown> = {}) =>
  json(202, { ok: true, status: 'pending', expires_at: nowSeconds() + 120, poll_interval_ms: 1000, ...over });
