// The page's client of the agent service: the seven operations, their headers, and the reading
// of a run's event stream (server-sent events, one JSON event per message).

export const SNIPPET_CHARS = 500;
export const MALFORMED_SHOWN_CHARS = 80;
/** The most one event may hold, in characters; a larger one is dropped with a transport error. */
export const MAX_EVENT_CHARS = 1 << 20;
export const OVERSIZED_EVENT_TEXT = `SSE event larger than ${MAX_EVENT_CHARS} characters`;
export const PLAIN_HTTP_TOKEN_TEXT = 'refused: a token is never sent over plain http to a host off this machine';

/** A failed request to the agent service: the message, and the answer's status and body start when there was one. */
export class AgentRunTransportError extends Error {
  constructor(
    message: string,
    readonly status: number | null = null,
    readonly snippet: string | null = null,
  ) {
    super(message);
    this.name = 'AgentRunTransportError';
  }
}

/** Where the client finds the service and its tokens; the card passes the program's commands. */
export interface AgentRunAccess {
  baseUrl: () => Promise<string> | string;
  agentToken: () => Promise<string | null | undefined> | string | null | undefined;
  userToken: () => Promise<string | null | undefined> | string | null | undefined;
}

export interface AgentRunClientOptions {
  /** The page's IANA time zone; the browser's own when left out. */
  timeZone?: () => string;
  fetch?: typeof fetch;
}

export interface StreamHandlers {
  onEvent: (event: Record<string, unknown>) => void;
  /** A payload that is not JSON; reading goes on. */
  onTransportError?: (error: AgentRunTransportError) => void;
}

export interface RunBody {
  instruction: string;
  trace_id: string;
  parent_task_id: string;
  intent?: string;
  context_blocks?: unknown[];
  target_focus_app_name?: string;
  tz?: string;
}

export interface ContextUpload {
  filename: string;
  content_base64: string;
}

function browserTimeZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone ?? '';
  } catch {
    return '';
  }
}

/** Loopback hosts, the only ones a token may reach over plain http. */
export function isLoopbackHost(host: string): boolean {
  const h = host.toLowerCase();
  if (h === 'localhost' || h.endsWith('.localhost') || h === '[::1]') return true;
  return /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h);
}

export function joinUrl(base: string, path: string): string {
  const b = base.endsWith('/') ? base.slice(0, -1) : base;
  return b + (path.startsWith('/') ? path : `/${path}`);
}

async function ask(source: () => unknown): Promise<string> {
  try {
    const v = await source();
    return typeof v === 'string' ? v.trim() : '';
  } catch {
    // A failing source counts as no token.
    return '';
  }
}

function isAbort(e: unknown, signal: AbortSignal | undefined): boolean {
  return signal?.aborted === true || (e instanceof Error && e.name === 'AbortError');
}

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** Hands each frame's data lines on as events, reporting payloads that are not JSON. */
export function dispatchFrame(frame: string, handlers: StreamHandlers): void {
  for (const raw of frame.split('\n')) {
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    if (!line.startsWith('data:')) continue;
    const payload = line.slice(line.startsWith('data: ') ? 6 : 5).trim();
    if (payload === '') continue;
    let event: unknown;
    try {
      event = JSON.parse(payload);
    } catch {
      handlers.onTransportError?.(
        new AgentRunTransportError(`malformed SSE payload: ${payload.slice(0, MALFORMED_SHOWN_CHARS)}`),
      );
      continue;
    }
    if (typeof event === 'object' && event !== null && !Array.isArray(event)) handlers.onEvent(event as Record<string, unknown>);
  }
}

export class AgentRunClient {
  private readonly timeZone: () => string;
  private readonly fetchFn: typeof fetch;

  constructor(
    private readonly access: AgentRunAccess,
    options: AgentRunClientOptions = {},
  ) {
    this.timeZone = options.timeZone ?? browserTimeZone;
    this.fetchFn = options.fetch ?? ((input, init) => fetch(input, init));
  }

  run(body: RunBody, handlers: StreamHandlers, signal?: AbortSignal): Promise<void> {
    return this.stream('/agent/run', { ...body }, handlers, signal);
  }

  continue(
    body: { run_id: string; follow_up: string; context_uploads?: ContextUpload[] },
    handlers: StreamHandlers,
    signal?: AbortSignal,
  ): Promise<void> {
    return this.stream('/agent/continue', { ...body }, handlers, signal);
  }

  clarifyResolve(body: { run_id: string; answer: string }, handlers: StreamHandlers, signal?: AbortSignal): Promise<void> {
    return this.stream('/agent/clarify-resolve', { ...body }, handlers, signal);
  }

  retry(body: { run_id: string }, handlers: StreamHandlers, signal?: AbortSignal): Promise<void> {
    return this.stream('/agent/retry', { ...body }, handlers, signal);
  }

  async abort(body: { run_id: string }, signal?: AbortSignal): Promise<unknown> {
    return this.jsonCall('POST', '/agent/abort', '/agent/abort', body, signal);
  }

  async listRuns(limit: number, signal?: AbortSignal): Promise<unknown[]> {
    const json = await this.getJson('/agent/runs', `/agent/runs?limit=${encodeURIComponent(String(limit))}`, signal);
    const runs = (json as { runs?: unknown }).runs;
    if (!Array.isArray(runs)) throw new AgentRunTransportError('/agent/runs returned unexpected payload');
    return runs;
  }

  async runSnapshot(runId: string, signal?: AbortSignal): Promise<Record<string, unknown>> {
    const path = `/agent/runs/${encodeURIComponent(runId)}`;
    const json = await this.getJson(path, path, signal);
    const run = (json as { run?: unknown }).run;
    if (typeof run !== 'object' || run === null) throw new AgentRunTransportError(`${path} returned unexpected payload`);
    return run as Record<string, unknown>;
  }

  private async getJson(path: string, target: string, signal?: AbortSignal): Promise<Record<string, unknown>> {
    const json = await this.jsonCall('GET', path, target, undefined, signal);
    if (typeof json !== 'object' || json === null || (json as { ok?: unknown }).ok !== true)
      throw new AgentRunTransportError(`${path} returned unexpected payload`);
    return json as Record<string, unknown>;
  }

  // A call answered with JSON: a refusal names the answer's "error", else the path and status.
  private async jsonCall(method: 'GET' | 'POST', path: string, target: string, body: unknown, signal?: AbortSignal): Promise<unknown> {
    let res: Response;
    try {
      res = await this.request(method, target, body, signal);
    } catch (e) {
      if (e instanceof AgentRunTransportError) throw e;
      throw new AgentRunTransportError(isAbort(e, signal) ? 'aborted' : messageOf(e));
    }
    const text = await res.text().catch(() => '');
    let json: unknown = null;
    try {
      json = text === '' ? null : JSON.parse(text);
    } catch {
      json = null;
    }
    if (!res.ok) {
      const err = (json as { error?: unknown } | null)?.error;
      throw new AgentRunTransportError(
        typeof err === 'string' && err !== '' ? err : `${path} returned HTTP ${res.status}`,
        res.status,
        text.slice(0, SNIPPET_CHARS),
      );
    }
    return json;
  }

  private async request(method: 'GET' | 'POST', path: string, body: unknown, signal?: AbortSignal): Promise<Response> {
    const url = joinUrl(String(await this.access.baseUrl()), path);
    const headers: Record<string, string> = {};
    if (method === 'POST') headers['Content-Type'] = 'application/json';
    const agent = await ask(this.access.agentToken);
    if (agent !== '') headers['X-Agent-Token'] = agent;
    // Asked again before every request: the user may have signed in or out meanwhile.
    const user = await ask(this.access.userToken);
    if (user !== '') headers['Authorization'] = `Bearer ${user}`;
    if ((agent !== '' || user !== '') && !mayCarryToken(url)) throw new AgentRunTransportError(PLAIN_HTTP_TOKEN_TEXT);
    return this.fetchFn(url, { method, headers, body: body === undefined ? undefined : JSON.stringify(body), signal });
  }

  private async stream(path: string, body: Record<string, unknown>, handlers: StreamHandlers, signal?: AbortSignal): Promise<void> {
    const tz = body.tz;
    if (typeof tz !== 'string' || tz.trim() === '') {
      const zone = this.timeZone();
      if (zone !== '') body.tz = zone;
    }
    let res: Response;
    try {
      res = await this.request('POST', path, body, signal);
    } catch (e) {
      if (isAbort(e, signal)) return;
      if (e instanceof AgentRunTransportError) throw e;
      throw new AgentRunTransportError(messageOf(e));
    }
    if (res.status < 200 || res.status > 299) {
      const text = await res.text().catch(() => '');
      throw new AgentRunTransportError(`${path} returned HTTP ${res.status}`, res.status, text.slice(0, SNIPPET_CHARS));
    }
    if (!res.body) throw new AgentRunTransportError(`${path} response has no body`, res.status);
    await readEventStream(res.body, handlers, signal);
  }
}

function mayCarryToken(url: string): boolean {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  if (u.protocol === 'https:') return true;
  return u.protocol === 'http:' && isLoopbackHost(u.hostname.startsWith('[') ? u.hostname : u.hostname);
}

/** Where a frame ends: the blank line after it, "\n\n" or "\r\n\r\n". */
interface FrameEnd {
  at: number;
  length: number;
}

// Looks at every line feed from `from` on; none when the text may still be cut inside a delimiter.
function findFrameEnd(text: string, from: number): FrameEnd | null {
  for (let p = text.indexOf('\n', from); p >= 0; p = text.indexOf('\n', p + 1)) {
    if (text[p + 1] === '\n') return { at: p, length: 2 };
    if (p > 0 && text[p - 1] === '\r' && text[p + 1] === '\r' && text[p + 2] === '\n') return { at: p - 1, length: 4 };
  }
  return null;
}

// The longest tail of a piece that can still be the start of a delimiter cut by the next piece.
const DELIMITER_TAIL = 3;

/**
 * Cuts a stream's text into frames. Only what arrived since the last search is searched (with
 * the few characters that may start a delimiter cut in two), and a frame that grows past
 * MAX_EVENT_CHARS is reported once and then skipped to the next blank line, so neither a long
 * stream nor a hostile one costs more than its length.
 */
export class FrameSplitter {
  private parts: string[] = [];
  private pendingChars = 0;
  private carry = '';
  private skipping = false;

  constructor(
    private readonly onFrame: (frame: string) => void,
    private readonly onOversized: () => void,
  ) {}

  push(text: string, stop: () => boolean = () => false): void {
    const scan = this.carry + text;
    this.carry = '';
    let start = 0;
    for (let end = findFrameEnd(scan, 0); end; end = findFrameEnd(scan, start)) {
      const last = scan.slice(start, end.at);
      start = end.at + end.length;
      const skipped = this.skipping;
      const oversized = this.pendingChars + last.length > MAX_EVENT_CHARS;
      const frame = skipped || oversized ? null : this.parts.join('') + last;
      this.parts = [];
      this.pendingChars = 0;
      this.skipping = false;
      if (frame !== null) this.onFrame(frame);
      else if (!skipped) this.onOversized();
      if (stop()) return;
    }
    const rest = scan.slice(start);
    const kept = Math.max(0, rest.length - DELIMITER_TAIL);
    this.carry = rest.slice(kept);
    if (this.skipping) return;
    if (kept > 0) {
      this.parts.push(rest.slice(0, kept));
      this.pendingChars += kept;
    }
    if (this.pendingChars + this.carry.length > MAX_EVENT_CHARS) {
      this.onOversized();
      this.skipping = true;
      this.parts = [];
      this.pendingChars = 0;
    }
  }

  /** What is left at the end of the stream is one more frame, unless it was being skipped. */
  finish(): void {
    const rest = this.skipping ? '' : this.parts.join('') + this.carry;
    this.parts = [];
    this.pendingChars = 0;
    this.carry = '';
    if (rest !== '') this.onFrame(rest);
  }
}

/** Reads an event stream to its end, handing each event on as soon as its frame is complete. */
export async function readEventStream(body: ReadableStream<Uint8Array>, handlers: StreamHandlers, signal?: AbortSignal): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder('utf-8');
  const splitter = new FrameSplitter(
    (frame) => dispatchFrame(frame, handlers),
    () => handlers.onTransportError?.(new AgentRunTransportError(OVERSIZED_EVENT_TEXT)),
  );
  const onAbort = () => {
    reader.cancel().catch(() => {});
  };
  if (signal?.aborted) {
    onAbort();
    return;
  }
  signal?.addEventListener('abort', onAbort, { once: true });
  try {
    for (;;) {
      let chunk: ReadableStreamReadResult<Uint8Array>;
      try {
        chunk = await reader.read();
      } catch (e) {
        if (isAbort(e, signal)) return;
        throw new AgentRunTransportError(messageOf(e));
      }
      if (signal?.aborted) return;
      if (chunk.done) break;
      splitter.push(decoder.decode(chunk.value, { stream: true }), () => signal?.aborted === true);
      if (signal?.aborted) return;
    }
    splitter.push(decoder.decode());
    splitter.finish();
  } finally {
    signal?.removeEventListener('abort', onAbort);
  }
}
