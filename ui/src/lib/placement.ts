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

// The cards' rectangles, from an answer not yet checked: the agent card and the capsule take the
// area as the page received it and fall back when it is not usable.

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** The area in logical pixels; null when the answer is not a usable area. */
export function logicalWorkArea(area: unknown): Rect | null {
  if (typeof area !== 'object' || area === null) return null;
  const a = area as Partial<WorkArea>;
  if (!isNumber(a.x) || !isNumber(a.y) || !isNumber(a.width) || !isNumber(a.height)) return null;
  if (a.width <= 0 || a.height <= 0) return null;
  const scale = workAreaScale(area);
  return { x: a.x / scale, y: a.y / scale, width: a.width / scale, height: a.height / scale };
}

/** The scale between the area's logical and physical pixels (1 when the answer gives none). */
export function workAreaScale(area: unknown): number {
  if (typeof area !== 'object' || area === null) return 1;
  const a = area as Partial<WorkArea>;
  // A missing or broken scale is taken as 1 rather than dividing by it.
  return a.physical === true && isNumber(a.scale) && a.scale > 0 ? a.scale : 1;
}

/** A logical rectangle in the physical pixels of a monitor of that scale, whole pixels. */
export function physicalRect(r: Rect, scale: number): Rect {
  return {
    x: toPhysical(r.x, scale),
    y: toPhysical(r.y, scale),
    width: toPhysical(r.width, scale),
    height: toPhysical(r.height, scale),
  };
}

export const AGENT_CARD_WIDTH = 900;
export const AGENT_CARD_HEIGHT = 720;
const AGENT_CARD_MAX_WIDTH_SHARE = 0.8;
const AGENT_CARD_MAX_HEIGHT_SHARE = 0.9;
// The card's middle sits a little below the middle of the area.
const AGENT_CARD_CENTRE_SHARE = 0.55;

// Trims float noise from a position (0.55 of a height is rarely exact in binary).
const whole = (v: number) => Math.round(v * 1000) / 1000;

/** The agent card's normal rectangle: centred across, its middle at 55 % down the area. */
export function agentCardNormalRect(area: Rect): Rect {
  return {
    x: whole(area.x + Math.max(0, (area.width - AGENT_CARD_WIDTH) / 2)),
    y: whole(area.y + Math.max(0, area.height * AGENT_CARD_CENTRE_SHARE - AGENT_CARD_HEIGHT / 2)),
    width: AGENT_CARD_WIDTH,
    height: AGENT_CARD_HEIGHT,
  };
}

/** The agent card's maximised rectangle: 80 % by 90 % of the area, whole pixels, centred. */
export function agentCardMaximizedRect(area: Rect): Rect {
  const width = Math.round(area.width * AGENT_CARD_MAX_WIDTH_SHARE);
  const height = Math.round(area.height * AGENT_CARD_MAX_HEIGHT_SHARE);
  return { x: area.x + (area.width - width) / 2, y: area.y + (area.height - height) / 2, width, height };
}

export const CAPSULE_WIDTH = 280;
export const CAPSULE_HEIGHT = 44;
/** The capsule's gap above the bottom of the area (above the taskbar). */
export const CAPSULE_BOTTOM_GAP = 16;

/**
 * The capsule's rectangle: centred across, its bottom edge 16 px above the area's. A taller
 * capsule (one showing a card) grows upwards, so its bottom edge stays where the user looks.
 */
export function capsuleRect(area: Rect, height: number = CAPSULE_HEIGHT): Rect {
  return {
    x: whole(area.x + (area.width - CAPSULE_WIDTH) / 2),
    y: whole(area.y + area.height - height - CAPSULE_BOTTOM_GAP),
    width: CAPSULE_WIDTH,
    height,
  };
}
