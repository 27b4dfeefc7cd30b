// A settings page context for the groups' tests: it records every call; a command answers from
// `answers` or fails with the text in `failures`.
import type { SettingsGroupContext, ToastLevel } from './group-host';

export class FakeContext {
  calls: Array<[string, Record<string, unknown> | undefined]> = [];
  toasts: Array<[string, string]> = [];
  levels: Array<ToastLevel | undefined> = [];
  notices: Array<[string, unknown]> = [];
  emitted: Array<[string, unknown]> = [];
  synced = new Map<string, () => void>();
  failures = new Map<string, string>();
  answers = new Map<string, (args?: Record<string, unknown>) => unknown>();
  prefs: Record<string, unknown>;
  private held: Array<() => void> = [];
  holding = false;

  constructor(prefs: Record<string, unknown> = {}) {
    this.prefs = prefs;
  }

  // Fails a command; for update_preference with a key, only that key.
  fail(command: string, text = 'database is locked'): void {
    this.failures.set(command, text);
  }

  context(): SettingsGroupContext {
    return {
      invoke: (async <T>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
        this.calls.push([cmd, args]);
        if (this.holding) await new Promise<void>((r) => this.held.push(r));
        const key = cmd === 'update_preference' ? `${cmd}:${String(args?.key)}` : cmd;
        const failure = this.failures.get(key) ?? this.failures.get(cmd);
        if (failure !== undefined) throw new Error(failure);
        return (this.answers.get(cmd)?.(args) ?? null) as T;
      }) as SettingsGroupContext['invoke'],
      listen: (async () => () => {}) as unknown as SettingsGroupContext['listen'],
      emit: (async (event: string, payload?: unknown) => {
        this.emitted.push([event, payload]);
      }) as SettingsGroupContext['emit'],
      emitTo: (async (target: string, event: string, payload?: unknown) => {
        this.emitted.push([`${target}:${event}`, payload]);
      }) as SettingsGroupContext['emitTo'],
      showToast: (code, message, level) => {
        this.toasts.push([code, message]);
        this.levels.push(level);
      },
      confirmDialog: async () => true,
      preferences: () => this.prefs,
      onPreferencesSynced: (keys, redraw) => {
        for (const k of keys) this.synced.set(k, redraw);
      },
      notify: (name, detail) => this.notices.push([name, detail]),
      onNotice: () => {},
      appVersion: () => '0.0.0-test',
    };
  }

  release(): void {
    this.holding = false;
    for (const r of this.held.splice(0)) r();
  }
}

export const settle = () => new Promise((r) => setTimeout(r, 0));
