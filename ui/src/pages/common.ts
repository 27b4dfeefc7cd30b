// What every window's page does first: mark which window it is and hand the bridge to the
// page's own code (and to the end-to-end harness, which drives pages through it).
import { emit, emitTo, invoke, isInsideProgram, listen } from '../lib/ipc';

declare global {
  interface Window {
    __voxellaIpc?: { invoke: typeof invoke; listen: typeof listen; emit: typeof emit; emitTo: typeof emitTo };
  }
}

export function boot(label: string): void {
  window.__voxellaIpc = { invoke, listen, emit, emitTo };
  const root = document.getElementById('app');
  if (root) {
    root.dataset.ready = isInsideProgram() ? 'program' : 'browser';
  }
  document.documentElement.dataset.window = label;
}
