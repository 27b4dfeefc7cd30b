// The capsule window's page: hears the runtime's events and hands them to the capsule, which
// shows, places and hides its own window.
import { initLocale } from '../lib/i18n';
import { emit, invoke, isInsideProgram, listen } from '../lib/ipc';
import { InteractionSounds } from './capsule-sounds';
import { Capsule } from './capsule-view';
import { boot, followLocaleChanges } from './common';
import './capsule.css';

function localStore(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

/** The page's start; resolves with the capsule once its events are heard. */
export async function startCapsule(doc: Document = document): Promise<Capsule | null> {
  const root = doc.getElementById('app');
  if (!root) {
    console.warn('[capsule] missing #app root; skipping install');
    return null;
  }
  const sounds = new InteractionSounds(localStore());
  const capsule = new Capsule({ root, invoke, emit, sounds });
  // The capsule does not wait for its language: its first frame must not be held up.
  void initLocale().then(() => capsule.relabel());
  void followLocaleChanges(() => capsule.relabel());
  const events: Array<[string, (payload: unknown) => void]> = [
    ['task_state_changed', (p) => capsule.onTaskState(p)],
    ['capsule_audio_level', (p) => capsule.onLevel(p)],
    ['error_notice', (p) => capsule.onNotice(p)],
    ['auto_dict_learned', (p) => capsule.onLearned(p)],
    ['agent_card_visibility', (p) => capsule.onAgentCardVisibility(p)],
    ['interaction_sounds_changed', (p) => sounds.onChanged(p)],
  ];
  await Promise.all(
    events.map(([name, handle]) => listen(name, (event) => handle(event.payload)).catch((e) => console.error(`[capsule] cannot hear ${name}:`, e))),
  );
  root.dataset.host = 'listening';
  return capsule;
}

boot('capsule');
if (isInsideProgram()) void startCapsule();
else void initLocale();
