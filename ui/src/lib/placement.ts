// The floating cards' one placement: the program answers the work area of the monitor the user
// works on, in physical pixels with that monitor's scale; a card lays itself out in logical
// pixels and hands its window a physical position and size again, so a card lands on the same
// pixels whatever monitor it was on before.
import { invoke } from './ipc';

/** The answer of get_floating_work_area. */
export interface WorkArea {
  x: number;
  y: number;
  width: number;
  height: number;
  scale: number;
  physical: boolean;
}

/** A work area in logical pixels, with the scale that takes it back to physical ones. */
export interface LogicalArea {
  x: number;
  y: number;
  width: number;
  height: number;
  scale: number;
}

// A scale that is missing, zero or not a number counts as 1.
function usableScale(scale: number): number {
  return Number.isFinite(scale) && scale > 0 ? scale : 1;
}

/** The area in logical pixels: divided by the scale when the program gave physical ones. */
export function toLogicalArea(area: WorkArea): LogicalArea {
  const scale = usableScale(area.scale);
  const k = area.physical ? scale : 1;
  return { x: area.x / k, y: area.y / k, width: area.width / k, height: area.height / k, scale };
}

/** One logical value as whole physical pixels, rounded half away from zero as the system rounds. */
export function toPhysical(value: number, scale: number): number {
  const v = value * usableScale(scale);
  return Math.sign(v) * Math.round(Math.abs(v));
}

export function physicalPosition(x: number, y: number, scale: number): { Physical: { x: number; y: number } } {
  return { Physical: { x: toPhysical(x, scale), y: toPhysical(y, scale) } };
}

export function physicalSize(
  width: number,
  height: number,
  scale: number,
): { Physical: { width: number; height: number } } {
  return { Physical: { width: toPhysical(width, scale), height: toPhysical(height, scale) } };
}

/** Asks the program where the calling card may go; the command's error rejects. */
export async function readWorkArea(): Promise<LogicalArea> {
  return toLogicalArea(await invoke<WorkArea>('get_floating_work_area'));
}

/** Puts the window at a logical place of the area, as a physical position. */
export async function placeWindow(label: string, area: LogicalArea, x: number, y: number): Promise<void> {
  await invoke('plugin:window|set_position', { label, value: physicalPosition(x, y, area.scale) });
}
