import { beforeEach, describe, expect, it } from 'vitest';
import { setLocale, type Locale } from '../lib/i18n';
import { InteractionSounds, SOUNDS_KEY, type SoundKind } from './capsule-sounds';
import { Capsule, CARD_MS, CARD_OUTCOME_MS, DONE_HOLD_MS, NOTICE_MS, SLOW_STAGE_MS } from './capsule-view';

// The capsule against a recorded program, a hand-driven clock and hand-driven animation frames.
const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

type Answer = unknown | ((args?: Record<string, unknown>) => unknown);

function rig(answers: Record<string, Answer> = {}) {
  const calls: Array<{ cmd: string; args?: Record<string, unknown> }> = [];
  const emitted: Array<{ event: string; payload: unknown }> = [];
  const played: SoundKind[] = [];
  let now = 0;
  const timers: Array<{ at: number; run: () => void; id: number }> = [];
  let nextId = 1;
  const frames: Array<() => void> = [];
  const table: Record<string, Answer> = {
    get_floating_work_area: { x: 0, y: 0, width: 1920, height: 1040, scale: 1, physical: true },
    ...answers,
  };
  const root = document.createElement('div');
  document.body.replaceChildren(root);
  const capsule = new Capsule({
    root,
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      const answer = table[cmd];
      if (answer instanceof Error) throw answer;
      return typeof answer === 'function' ? (answer as (a?: Record<string, unknown>) => unknown)(args) : (answer ?? null);
    },
    emit: async (event, payload) => {
      emitted.push({ event, payload });
    },
    sounds: { play: (kind) => played.push(kind) },
    frame: (cb) => frames.push(cb),
    later: (cb, ms) => {
      const id = nextId++;
      timers.push({ at: now + ms, run: cb, id });
      return id;
    },
    cancel: (id) => {
      const i = timers.findIndex((t) => t.id === id);
      if (i >= 0) timers.splice(i, 1);
    },
  });
  const advance = async (ms: number) => {
    const until = now + ms;
    for (;;) {
      timers.sort((a, b) => a.at - b.at);
      const next = timers[0];
      if (!next || next.at > until) break;
      timers.shift();
      now = next.at;
      next.run();
      await settle();
    }
    now = until;
    await settle();
  };
  const flushFrames = () => frames.splice(0).forEach((cb) => cb());
  const state = async (s: string, press: string | null = null, trace = 'trace-1') => {
    capsule.onTaskState({ state: s, trace_id: trace, domain: null, press_type: press });
    await settle();
  };
  const windowCalls = () => calls.filter((c) => c.cmd.startsWith('plugin:window|')).map((c) => [c.cmd.slice('plugin:window|'.length), c.args]);
  const ignoreMouse = () =>
    calls
      .filter((c) => c.cmd === 'plugin:window|set_ignore_cursor_events')
      .map((c) => c.args?.value)
      .at(-1);
  const text = (sel: string) => root.querySelector(sel)?.textContent ?? null;
  return { capsule, root, calls, emitted, played, advance, flushFrames, state, windowCalls, ignoreMouse, text, table };
}

beforeEach(async () => {
  await setLocale('zh-CN');
});

describe('stages', () => {
  const cases: Array<{ name: string; steps: Array<[string, string | null]>; zh: string; en: string }> = [
    { name: 'pending press', steps: [['recording', 'pending']], zh: '正在聆听…', en: 'Listening…' },
    { name: 'short press', steps: [['recording', 'pending'], ['recording', 'short']], zh: '录音中', en: 'Recording' },
    { name: 'long press', steps: [['recording', 'long']], zh: '长段录音中…', en: 'Recording a long take…' },
    { name: 'help me do', steps: [['recording', 'help_me_do']], zh: '助手处理中…', en: 'Assistant is working…' },
    { name: 'translation', steps: [['recording', 'translation']], zh: '翻译中…', en: 'Translating…' },
    { name: 'transcribing', steps: [['recording', 'short'], ['transcribing', 'short']], zh: '转写中…', en: 'Transcribing…' },
    { name: 'organizing', steps: [['transcribing', 'short'], ['organizing', 'long']], zh: '整理中…', en: 'Organizing…' },
    // The organizing payload may drop the press type: the task's own is kept.
    { name: 'organizing a translation', steps: [['recording', 'translation'], ['organizing', null]], zh: '改写中…', en: 'Rewriting…' },
    { name: 'injecting', steps: [['injecting', 'short']], zh: '完成', en: 'Done' },
    { name: 'done', steps: [['done', 'long']], zh: '完成', en: 'Done' },
  ];
  for (const locale of ['zh-CN', 'en-US'] as Locale[]) {
    it.each(cases)(`$name shows its stage (${locale})`, async ({ steps, zh, en }) => {
      await setLocale(locale);
      const r = rig();
      for (const [s, press] of steps) await r.state(s, press);
      expect(r.text('.capsule-text')).toBe(locale === 'zh-CN' ? zh : en);
      expect(r.root.dataset.shown).toBe('true');
    });
  }

  it('waiting_insert leaves the text to the result card and hides the capsule', async () => {
    const r = rig();
    await r.state('transcribing', 'short');
    await r.state('waiting_insert', 'short');
    expect(r.root.dataset.view).toBe('none');
    expect(r.windowCalls().at(-1)?.[0]).toBe('hide');
  });

  it('follows a language change on the stage it shows', async () => {
    const r = rig();
    await r.state('transcribing', 'short');
    await setLocale('en-US');
    r.capsule.relabel();
    expect(r.text('.capsule-text')).toBe('Transcribing…');
  });

  it('adds the slow hint only after the threshold, and drops it on the next stage', async () => {
    const r = rig();
    await r.state('transcribing', 'short');
    await r.advance(SLOW_STAGE_MS - 1);
    expect(r.text('.capsule-slow')).toBe('');
    await r.advance(1);
    expect(r.text('.capsule-slow')).toBe('网络较慢');
    // The same stage repeated does not restart the wait.
    await r.state('organizing', 'long');
    expect(r.text('.capsule-slow')).toBe('');
    await r.advance(SLOW_STAGE_MS / 2);
    await r.state('organizing', 'long');
    await r.advance(SLOW_STAGE_MS / 2);
    expect(r.text('.capsule-slow')).toBe('网络较慢');
    await r.state('done', 'long');
    expect(r.text('.capsule-slow')).toBe('');
  });

  it('never calls a recording slow', async () => {
    const r = rig();
    await r.state('recording', 'short');
    await r.advance(SLOW_STAGE_MS * 3);
    expect(r.text('.capsule-slow')).toBe('');
  });

  it('ignores payloads without a state', async () => {
    const r = rig();
    for (const bad of [null, 'recording', 7, { state: 3 }, {}]) r.capsule.onTaskState(bad);
    await settle();
    expect(r.root.dataset.view).toBe('none');
    expect(r.windowCalls()).toEqual([]);
  });

  it('plays start, stop and done once per task', async () => {
    const r = rig();
    await r.state('recording', 'pending');
    await r.state('recording', 'short');
    await r.state('transcribing', 'short');
    await r.state('injecting', 'short');
    await r.state('done', 'short');
    await r.state('idle', null, '');
    await r.state('recording', 'pending', 'trace-2');
    expect(r.played).toEqual(['start', 'stop', 'done', 'start']);
  });
});

describe('the window', () => {
  it('is placed on the work area, shown, and hidden after done has been seen', async () => {
    const r = rig();
    await r.state('recording', 'pending');
    expect(r.windowCalls()).toEqual([
      ['set_size', { label: 'capsule', value: { Physical: { width: 280, height: 44 } } }],
      ['set_position', { label: 'capsule', value: { Physical: { x: 820, y: 980 } } }],
      ['show', { label: 'capsule' }],
    ]);
    await r.state('transcribing', 'short');
    await r.state('done', 'short');
    await r.state('idle', null, '');
    expect(r.text('.capsule-text')).toBe('完成');
    expect(r.windowCalls().at(-1)?.[0]).toBe('show');
    await r.advance(DONE_HOLD_MS);
    expect(r.windowCalls().at(-1)?.[0]).toBe('hide');
    expect(r.windowCalls().filter(([c]) => c === 'show')).toHaveLength(1);
  });

  it.each([
    // 2400 / 1.25 = 1920 to the left; 820, 980 into the logical area; × 1.25 back.
    ['physical at 1.25', { x: 2400, y: 0, width: 2400, height: 1300, scale: 1.25, physical: true }, { x: 3425, y: 1225 }, { width: 350, height: 55 }],
    ['logical', { x: 1920, y: 0, width: 1920, height: 1040, scale: 1.25, physical: false }, { x: 2740, y: 980 }, { width: 280, height: 44 }],
    ['physical without a usable scale', { x: 0, y: 0, width: 1920, height: 1040, scale: 0, physical: true }, { x: 820, y: 980 }, { width: 280, height: 44 }],
  ])('places itself on a %s work area in its physical pixels', async (_name, area, position, size) => {
    const r = rig({ get_floating_work_area: area });
    await r.state('recording', 'pending');
    expect(r.windowCalls().slice(0, 2)).toEqual([
      ['set_size', { label: 'capsule', value: { Physical: size } }],
      ['set_position', { label: 'capsule', value: { Physical: position } }],
    ]);
  });

  it.each([
    ['fails', new Error('get_floating_work_area: not built yet')],
    ['answers no area', { x: 0, y: 0, width: 0, height: 0, scale: 1, physical: true }],
  ])('keeps the first place when the work area %s', async (_name, answer) => {
    const r = rig({ get_floating_work_area: answer });
    await r.state('recording', 'pending');
    expect(r.windowCalls().map(([c]) => c)).toEqual(['set_size', 'show']);
  });

  it('a dictation right after another is placed again (the foreground may be on another monitor)', async () => {
    const r = rig();
    await r.state('recording', 'short');
    await r.state('idle', null, '');
    r.table.get_floating_work_area = { x: 1920, y: 0, width: 1920, height: 1040, scale: 1, physical: true };
    await r.state('recording', 'short', 'trace-2');
    expect(r.windowCalls().filter(([c]) => c === 'set_position').at(-1)?.[1]).toEqual({ label: 'capsule', value: { Physical: { x: 2740, y: 980 } } });
  });
});

describe('the level meter', () => {
  it('takes only numbers in 0..1 while recording, one draw per frame', async () => {
    const r = rig();
    await r.state('recording', 'short');
    r.flushFrames();
    r.capsule.onLevel(0.5);
    r.flushFrames();
    expect(r.root.dataset.level).toBe('0.5');
    for (const bad of ['0.5', -1, 7, NaN, Infinity, null, undefined, { level: 0.2 }]) r.capsule.onLevel(bad);
    r.flushFrames();
    expect(r.root.dataset.level).toBe('0.5');
    r.capsule.onLevel(0.2);
    r.capsule.onLevel(1);
    r.capsule.onLevel(0);
    const fill = r.root.querySelector<HTMLElement>('.capsule-meter-fill')!;
    expect(fill.style.transform).toBe('scaleX(0.5)');
    r.flushFrames();
    expect(fill.style.transform).toBe('scaleX(0)');
  });

  it('does not move outside the recording stage', async () => {
    const r = rig();
    r.capsule.onLevel(0.8);
    r.flushFrames();
    expect(r.root.dataset.level).toBeUndefined();
    await r.state('recording', 'short');
    r.capsule.onLevel(0.6);
    r.flushFrames();
    await r.state('transcribing', 'short');
    r.flushFrames();
    expect(r.root.dataset.level).toBe('0');
    r.capsule.onLevel(0.8);
    r.flushFrames();
    expect(r.root.dataset.level).toBe('0');
  });
});

describe('short notices', () => {
  const rows: Array<[string, string, string]> = [
    ['ERR_LOGIN_001', '请先登录后使用', 'Please sign in first'],
    ['ERR_BUSY_001', '上一条还在处理', 'Still processing the last one'],
    ['ERR_UNDO_001', '内容已变化，未撤销', 'Content changed; undo skipped'],
    ['ERR_SND_001', '发送未成功', 'Send failed'],
    ['ERR_HMD_NO_MATERIAL', '未检测到选中文本', 'No text selected'],
    ['ERR_ASR_003', '网络不可用', 'Network unavailable'],
    ['ERR_ASR_001', '网络较慢', 'Slow connection'],
    ['ERR_ASR_008', '语音服务暂时不可用', 'Voice service unavailable'],
    ['ERR_STO_001', '历史记录暂时无法保存，将在恢复后自动补存', "History can't be saved right now; it will be saved once storage recovers."],
    ['ERR_ASR_009', '识别未成功', 'Recognition failed'],
    ['ERR_WHAT_777', '识别未成功', 'Recognition failed'],
    // A name of the table's own object is not a code.
    ['toString', '识别未成功', 'Recognition failed'],
  ];
  for (const locale of ['zh-CN', 'en-US'] as Locale[]) {
    it.each(rows)(`%s shows its notice (${locale})`, async (code, zh, en) => {
      await setLocale(locale);
      const r = rig();
      r.capsule.onNotice({ code, message: 'some words' });
      await settle();
      expect(r.text('.capsule-text')).toBe(locale === 'zh-CN' ? zh : en);
      expect(r.root.dataset.view).toBe('notice');
      expect(r.windowCalls().at(-1)?.[0]).toBe('show');
    });
  }

  it("shows the program's words of an unknown failure as text, never as markup", async () => {
    const r = rig();
    const message = '<img src=x onerror=alert(1)>';
    r.capsule.onNotice({ code: 'ERR_NEW_001', message });
    await settle();
    expect(r.root.querySelector('img')).toBeNull();
    expect(r.text('.capsule-detail')).toBe(message);
    // A code with a notice of its own shows only that notice.
    r.capsule.onNotice({ code: 'ERR_SND_001', message });
    await settle();
    expect(r.text('.capsule-detail')).toBe('');
  });

  it('the newest notice replaces an older one and runs its own time; then the capsule hides', async () => {
    const r = rig();
    await r.state('recording', 'short');
    r.capsule.onNotice({ code: 'ERR_BUSY_001', message: '' });
    await r.advance(NOTICE_MS - 100);
    r.capsule.onNotice({ code: 'ERR_ASR_003', message: '' });
    await r.state('idle', null, '');
    await r.advance(NOTICE_MS - 1);
    expect(r.text('.capsule-text')).toBe('网络不可用');
    expect(r.windowCalls().at(-1)?.[0]).toBe('show');
    await r.advance(1);
    expect(r.root.dataset.view).toBe('none');
    expect(r.windowCalls().at(-1)?.[0]).toBe('hide');
  });

  it('a notice under a stage gives the stage back when it ends', async () => {
    const r = rig();
    await r.state('recording', 'short');
    r.capsule.onNotice({ code: 'ERR_UNDO_001', message: '' });
    await r.advance(NOTICE_MS);
    expect(r.text('.capsule-text')).toBe('录音中');
  });

  it('ignores a payload that is not an object', async () => {
    const r = rig();
    r.capsule.onNotice('ERR_LOGIN_001');
    await settle();
    expect(r.root.dataset.view).toBe('none');
  });
});

describe('the learned-entry card', () => {
  const learned = (id = 41, term = 'Voxella') => ({ entry_id: id, wrong_term: 'vox ella', correct_term: term });

  it('takes the mouse, undoes once with the id, tells the pages, and gives the mouse back', async () => {
    let answer!: (v: unknown) => void;
    const r = rig({ undo_auto_dict_entry: () => new Promise((res) => (answer = res)) });
    r.capsule.onLearned(learned());
    await settle();
    expect(r.text('.capsule-card-title')).toBe('学会了一个新词');
    expect(r.text('.capsule-card-desc')).toBe('「Voxella」已加入词典，下次识别会更准');
    expect(r.ignoreMouse()).toBe(false);
    expect(r.windowCalls().find(([c]) => c === 'set_size')?.[1]).toEqual({ label: 'capsule', value: { Physical: { width: 280, height: 112 } } });
    const undo = r.root.querySelector<HTMLButtonElement>('.capsule-undo')!;
    undo.click();
    undo.click();
    await settle();
    expect(undo.textContent).toBe('撤销中…');
    expect(undo.disabled).toBe(true);
    // While the undo runs the card does not time out.
    await r.advance(CARD_MS * 2);
    expect(r.root.dataset.card).toBe('undoing');
    answer(true);
    await settle();
    expect(r.calls.filter((c) => c.cmd === 'undo_auto_dict_entry')).toEqual([{ cmd: 'undo_auto_dict_entry', args: { id: 41 } }]);
    expect(r.emitted).toEqual([{ event: 'auto_dict_undo_done', payload: { entry_id: 41 } }]);
    expect(r.text('.capsule-card-title')).toBe('已撤销');
    expect(r.text('.capsule-card-desc')).toBe('这个词已从词典中移除');
    await r.advance(CARD_OUTCOME_MS);
    expect(r.root.dataset.view).toBe('none');
    expect(r.ignoreMouse()).toBe(true);
    expect(r.windowCalls().at(-1)?.[0]).toBe('hide');
  });

  it.each([
    ['answers false', false],
    ['answers something else', 'ok'],
    ['fails', new Error('undo refused')],
  ])('shows the undo failure when the command %s', async (_name, answer) => {
    const r = rig({ undo_auto_dict_entry: answer });
    r.capsule.onLearned(learned());
    await settle();
    r.root.querySelector<HTMLButtonElement>('.capsule-undo')!.click();
    await settle();
    expect(r.text('.capsule-card-desc')).toBe('撤销失败，请稍后在词典中手动删除');
    expect(r.emitted).toEqual([]);
  });

  it('goes by itself when nobody undoes it', async () => {
    const r = rig();
    r.capsule.onLearned(learned());
    await r.advance(CARD_MS - 1);
    expect(r.root.dataset.view).toBe('card');
    await r.advance(1);
    expect(r.root.dataset.view).toBe('none');
    expect(r.ignoreMouse()).toBe(true);
  });

  it('a second entry replaces the first, and the first undo answer no longer shows', async () => {
    let answer!: (v: unknown) => void;
    const r = rig({ undo_auto_dict_entry: () => new Promise((res) => (answer = res)) });
    r.capsule.onLearned(learned(1, 'first'));
    await settle();
    r.root.querySelector<HTMLButtonElement>('.capsule-undo')!.click();
    await settle();
    r.capsule.onLearned(learned(2, 'second'));
    await settle();
    answer(true);
    await settle();
    expect(r.text('.capsule-card-desc')).toContain('second');
    expect(r.root.dataset.card).toBe('offer');
    expect(r.emitted).toEqual([]);
    expect(r.root.querySelectorAll('.capsule-card')).toHaveLength(1);
  });

  it.each([[null], [{ entry_id: '3', correct_term: 'x' }], [{ entry_id: 1.5, correct_term: 'x' }], [{ entry_id: 3 }]])('ignores %j', async (bad) => {
    const r = rig();
    r.capsule.onLearned(bad);
    await settle();
    expect(r.root.dataset.view).toBe('none');
  });

  it('shows a term as text', async () => {
    const r = rig();
    r.capsule.onLearned(learned(5, '<b onmouseover=x>t</b>'));
    await settle();
    expect(r.root.querySelector('b')).toBeNull();
  });
});

describe('the agent card', () => {
  it('while it is visible the capsule neither shows nor takes the mouse, and comes back after', async () => {
    const r = rig();
    r.capsule.onAgentCardVisibility({ visible: true });
    await r.state('recording', 'short');
    r.capsule.onLearned({ entry_id: 9, wrong_term: '', correct_term: 'x' });
    await settle();
    expect(r.windowCalls()).toEqual([]);
    r.capsule.onAgentCardVisibility({ visible: 'yes' });
    await settle();
    expect(r.windowCalls()).toEqual([]);
    r.capsule.onAgentCardVisibility({ visible: false });
    await settle();
    expect(r.ignoreMouse()).toBe(false);
    expect(r.windowCalls().at(-1)?.[0]).toBe('show');
    r.capsule.onAgentCardVisibility({ visible: true });
    await settle();
    expect(r.ignoreMouse()).toBe(true);
    expect(r.windowCalls().at(-1)?.[0]).toBe('hide');
  });
});

describe('interaction sounds', () => {
  class FakeContext {
    currentTime = 0;
    destination = {};
    started = 0;
    createOscillator() {
      return { type: '', frequency: { value: 0 }, connect: (n: unknown) => n, start: () => this.started++, stop: () => {} };
    }
    createGain() {
      return { gain: { setValueAtTime: () => {}, exponentialRampToValueAtTime: () => {} }, connect: (n: unknown) => n };
    }
  }
  const memory = () => {
    const m = new Map<string, string>();
    return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), m };
  };

  it('start on, follow the switch, and keep it across a reload', () => {
    const store = memory();
    const ctx = new FakeContext();
    const sounds = new InteractionSounds(store, () => ctx as unknown as AudioContext);
    expect(sounds.play('start')).toBe(true);
    expect(ctx.started).toBe(2);
    sounds.onChanged({ enabled: false });
    expect(store.m.get(SOUNDS_KEY)).toBe('0');
    expect(sounds.play('done')).toBe(false);
    const reloaded = new InteractionSounds(store, () => ctx as unknown as AudioContext);
    expect(reloaded.play('stop')).toBe(false);
    for (const bad of [null, { enabled: 'true' }, { enabled: 1 }, true]) reloaded.onChanged(bad);
    expect(store.m.get(SOUNDS_KEY)).toBe('0');
    reloaded.onChanged({ enabled: true });
    expect(reloaded.play('stop')).toBe(true);
  });

  it('stay silent without audio or storage', () => {
    expect(new InteractionSounds(null, () => null).play('start')).toBe(false);
    const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('denied'); } };
    const sounds = new InteractionSounds(broken, () => null);
    expect(sounds.enabled).toBe(true);
    expect(() => sounds.onChanged({ enabled: false })).not.toThrow();
  });
});
