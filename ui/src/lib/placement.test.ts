import { describe, expect, it, vi } from 'vitest';

const answers = vi.hoisted(() => ({ area: null as unknown, calls: [] as Array<{ cmd: string; args?: unknown }> }));
vi.mock('./ipc', () => ({
  invoke: vi.fn(async (cmd: string, args?: unknown) => {
    answers.calls.push({ cmd, args });
    if (cmd === 'get_floating_work_area') return answers.area;
    return null;
  }),
}));

import { physicalPosition, physicalSize, placeWindow, readWorkArea, toLogicalArea, toPhysical } from './placement';

describe('floating card placement', () => {
  it('takes physical areas into logical pixels and leaves logical ones as given', () => {
    const area = { x: 100, y: 0, width: 2560, height: 1400, scale: 1.25, physical: true };
    expect(toLogicalArea(area)).toEqual({ x: 80, y: 0, width: 2048, height: 1120, scale: 1.25 });
    expect(toLogicalArea({ ...area, physical: false })).toEqual({ x: 100, y: 0, width: 2560, height: 1400, scale: 1.25 });
    // A monitor left of the primary one keeps its negative edge.
    expect(toLogicalArea({ x: -2880, y: 0, width: 2880, height: 1560, scale: 1.5, physical: true }).x).toBe(-1920);
    // An unusable scale counts as 1.
    expect(toLogicalArea({ ...area, scale: 0 })).toEqual({ x: 100, y: 0, width: 2560, height: 1400, scale: 1 });
  });

  it('rounds back to whole physical pixels, half away from zero', () => {
    const cases: Array<[number, number, number]> = [
      [10.3, 1.5, 15],
      [10, 1.25, 13], // 12.5
      [-10, 1.25, -13],
      [1624, 1.25, 2030],
      [0, 2, 0],
    ];
    for (const [value, scale, physical] of cases) expect(toPhysical(value, scale)).toBe(physical);
    expect(physicalPosition(10.3, -2, 1.5)).toEqual({ Physical: { x: 15, y: -3 } });
    expect(physicalSize(400, 320, 1.25)).toEqual({ Physical: { width: 500, height: 400 } });
  });

  it('reads the area from the program and places a window at physical pixels', async () => {
    answers.area = { x: 0, y: 0, width: 2560, height: 1400, scale: 1.25, physical: true };
    const area = await readWorkArea();
    await placeWindow('capsule', area, area.x + area.width - 424, area.y + area.height - 440);
    expect(answers.calls).toEqual([
      { cmd: 'get_floating_work_area', args: undefined },
      { cmd: 'plugin:window|set_position', args: { label: 'capsule', value: { Physical: { x: 2030, y: 850 } } } },
    ]);
  });
});
