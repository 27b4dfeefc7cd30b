// The page's client of the backend's feedback route. The base address is the program's, read
// again for each submit and used only when it is safe for a token (https, or http to this
// machine); the token is the program's proxy token, and a missing one sends no Authorization.
import { invoke as programInvoke } from '../../../lib/ipc';
import { isSafeServiceUrl } from '../../../lib/service-url';

export const FEEDBACK_CATEGORIES = ['bug', 'idea', 'ux', 'other'] as const;
export type FeedbackCategory = (typeof FEEDBACK_CATEGORIES)[number];

// A silent server would otherwise leave the form sending until the page reloads.
export const FEEDBACK_TIMEOUT_MS = 15_000;

export const FEEDBACK_TEXT = {
  transport: 'failed to fetch',
  timedOut: 'failed to fetch: feedback request timed out',
  unsafeBase: 'failed to fetch: no safe feedback address',
  status: (status: number) => `feedback submit failed (HTTP ${status})`,
} as const;

export interface FeedbackClientOptions {
  baseUrl?: () => Promise<unknown>;
  token?: () => Promise<unknown>;
  fetch?: typeof fetch;
  timeoutMs?: number;
}

const SUCCESS = (status: number) => status >= 200 && status < 300;

function errorField(text: string): string | null {
  try {
    const body: unknown = JSON.parse(text);
    const error = typeof body === 'object' && body !== null ? (body as Record<string, unknown>).error : undefined;
    return typeof error === 'string' && error !== '' ? error : null;
  } catch {
    return null;
  }
}

export class FeedbackClient {
  private readonly baseUrl: () => Promise<unknown>;
  private readonly token: () => Promise<unknown>;
  private readonly fetchFn: typeof fetch;
  private readonly timeoutMs: number;

  constructor(options: FeedbackClientOptions = {}) {
    this.baseUrl = options.baseUrl ?? (() => programInvoke('get_agent_proxy_base_url'));
    this.token = options.token ?? (() => programInvoke('get_proxy_user_token'));
    this.fetchFn = options.fetch ?? ((input, init) => fetch(input, init));
    this.timeoutMs = options.timeoutMs ?? FEEDBACK_TIMEOUT_MS;
  }

  async submit(
    message: string,
    category: FeedbackCategory,
    appVersion: string | null,
    region: string | null,
    locale: string | null,
  ): Promise<void> {
    const base = await this.baseUrl();
    const trimmed = typeof base === 'string' ? base.replace(/\/+$/, '') : '';
    if (trimmed === '' || !isSafeServiceUrl(trimmed)) throw new Error(FEEDBACK_TEXT.unsafeBase);
    let token: unknown = null;
    try {
      token = await this.token();
    } catch {
      token = null;
    }
    const headers: Record<string, string> = { 'content-type': 'application/json' };
    if (typeof token === 'string' && token !== '') headers.authorization = `Bearer ${token}`;
    const body = JSON.stringify({
      message,
      category,
      app_version: appVersion ?? null,
      region: region ?? null,
      locale: locale ?? null,
    });

    const controller = new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const bound = new Promise<never>((_, reject) => {
      timer = setTimeout(() => {
        controller.abort();
        reject(new Error(FEEDBACK_TEXT.timedOut));
      }, this.timeoutMs);
    });
    const request = (async () => {
      const res = await this.fetchFn(`${trimmed}/feedback`, { method: 'POST', headers, body, signal: controller.signal });
      if (SUCCESS(res.status)) return;
      let text = '';
      try {
        text = await res.text();
      } catch {
        text = '';
      }
      throw new Error(errorField(text) ?? FEEDBACK_TEXT.status(res.status));
    })();
    try {
      await Promise.race([request, bound]);
    } catch (e) {
      throw e instanceof Error ? e : new Error(FEEDBACK_TEXT.transport);
    } finally {
      clearTimeout(timer);
      request.catch(() => undefined);
    }
  }
}
