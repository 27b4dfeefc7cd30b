import { describe, expect, it, vi } from 'vitest';

// The page's start inside the program: its language read never answers here, and the capsule
// must still hear every event and show the first stage.
const program = vi.hoisted(() => ({
  handlers: new Map<string, (e: { payload: unknown }) => void>(),
  calls: [] as string[],
}));

vi.mock('../lib/ipc', () => ({
  isInsideProgram: () => true,
  Channel: class {},
  invoke: vi.fn((cmd: string) => {
    program.calls.push(cmd);
    if (cmd === 'get_preferences') return new Promise(() => {});
    if (cmd === 'get_floating_work_area') return Promise.resolve({ x: 0, y: 0, width: 1920, height: 1040, scale: 1, physical: true });
    return Promise.resolve(null);
  }),
  listen: vi.fn(async (event: string, handler: (e: { payload: unknown }) => void) => {
    program.handlers.set(event, handler);
    return () => program.handlers.delete(event);
  }),
  emit: vi.fn(async () => {}),
  emitTo: vi.fn(),
}));

describe('capsule page start', () => {
  it('hears its events without waiting for its language', async () => {
    document.body.innerHTML = '<div id="app" data-window="capsule"></div>';
    // The module starts itself, as it does in the program.
    await import('./capsule');
    await vi.waitFor(() => expect(document.getElementById('app')?.dataset.host).toBe('listening'));
    expect([...program.handlers.keys()].sort()).toEqual(
      ['agent_card_visibility', 'auto_dict_learned', 'capsule_audio_level', 'error_notice', 'interaction_sounds_changed', 'locale_changed', 'task_state_changed'].sort(),
    );
    program.handlers.get('task_state_changed')!({ payload: { state: 'recording', trace_id: 't', domain: null, press_type: 'pending' } });
    await vi.waitFor(() => expect(program.calls).toContain('plugin:window|show'));
    expect(document.querySelector('.capsule-text')?.textContent).not.toBe('');
  });
});
