import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

// The frame's start with the onboarding plugged in: every command is logged; a command without an
// answer fails as the program's unbuilt ones do.
const program = vi.hoisted(() => ({
  log: [] as Array<{ call: string; args?: unknown }>,
  answers: new Map<string, (args?: unknown) => unknown>(),
}));

vi.mock('../../../lib/ipc', () => ({
  isInsideProgram: () => true,
  Channel: class {},
  invoke: async (cmd: string, args?: unknown) => {
    program.log.push({ call: cmd, args });
    const answer = program.answers.get(cmd);
    if (!answer) throw new Error(`command ${cmd} is not built yet`);
    return answer(args);
  },
  listen: async () => () => {},
  emit: async () => {},
  emitTo: async () => {},
}));

type Hooks = typeof import('../frame/hooks');

const flush = async () => {
  for (let i = 0; i < 30; i++) await new Promise((r) => setTimeout(r, 0));
};
const callsOf = (name: string) => program.log.filter((e) => e.call === name);

beforeAll(async () => {
  await import('../frame/start');
  await import('./install');
}, 120_000);

beforeEach(() => {
  vi.resetModules();
  program.log = [];
  program.answers.clear();
  localStorage.clear();
  document.body.innerHTML = '<div id="app"></div>';
});

const user = (hooks: Hooks['frameHooks']) => {
  hooks.createAccountClient = () => ({
    restoreSession: async () => {},
    currentUser: () => ({ id: 'u1' }),
    onUserChanged: () => {},
    reportClientVersion: async () => {},
  });
};

async function start(prefs: Record<string, unknown>, setup: (hooks: Hooks['frameHooks']) => void = () => {}): Promise<void> {
  program.answers.set('get_preferences', () => ({ locale: 'zh-CN', ...prefs }));
  program.answers.set('update_preference', () => null);
  const hooks: Hooks = await import('../frame/hooks');
  await import('./install');
  setup(hooks.frameHooks);
  await (await import('../frame/start')).startMainWindow(document);
  await flush();
}

describe('the frame with the onboarding', () => {
  it.each([
    ['signed in, not onboarded: the onboarding with the triggers suspended', user, {}, { authed: true }, false],
    ['signed in and onboarded: nothing', user, { onboarding_completed: true }, { authed: true }, true],
    ['signed out: the sign-in first', () => {}, {}, { authed: false }, true],
  ])('%s', async (_, setup, prefs, gate, hidden) => {
    program.answers.set('mark_voice_gate_ready', () => null);
    program.answers.set('suspend_hotkeys', () => null);
    await start(prefs, setup);
    expect(callsOf('mark_voice_gate_ready').map((c) => c.args)).toEqual([gate]);
    expect(document.getElementById('onboarding-overlay')!.hidden).toBe(hidden);
    expect(callsOf('suspend_hotkeys').length).toBe(hidden ? 0 : 1);
  });

  it('opens the onboarding after a failing voice gate call all the same', async () => {
    await start({}, user);
    expect(callsOf('mark_voice_gate_ready')).toHaveLength(1);
    expect(document.getElementById('onboarding-overlay')!.hidden).toBe(false);
    expect(document.querySelector('[data-ob-step-label]')!.textContent).toBe('第 1 步 · 共 5 步');
  });
});
