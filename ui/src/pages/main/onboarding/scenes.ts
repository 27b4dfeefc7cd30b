// The five steps' scenes as markup: the welcome with the key map and the microphone, the three
// rehearsals (dictate, translate, ask) and the privacy promises. Every text comes from the
// catalogue and is escaped; only the dictation demo's marked text becomes spans.
import { html, SafeHtml } from '../../../lib/html';
import { t } from '../../../lib/i18n';
import { keyDisplayName } from '../../../lib/keys';
import { keyboardRoleBindings, type Chord } from '../settings/keys/model';
import { stepBinding, triggerMode } from './bindings';
import { demoMarkup } from './markup';

// Stands for {key} in a cue so the caps can go where the text puts the key.
export const KEY_MARKER = '\u0001';
export const FOCUS_FIELD_ACTION = 'onboarding-focus-field';

/** A binding's caps: one, two joined by "+", or one naming none. */
export function keyCaps(chord: Chord | null): SafeHtml {
  const cap = (name: string) => html`<kbd class="ob-cap">${keyDisplayName(name)}</kbd>`;
  if (!chord) return cap('none');
  if (!chord.secondary) return cap(chord.primary);
  return html`${cap(chord.primary)}<span class="ob-plus">+</span>${cap(chord.secondary)}`;
}

/** The cue line: the text around the caps, or the caps after it when the text has no place for them. */
export function cueLine(cueKey: string, chord: Chord | null): SafeHtml {
  const text = t(cueKey, { key: KEY_MARKER });
  const at = text.indexOf(KEY_MARKER);
  const caps = html`<span class="ob-caps">${keyCaps(chord)}</span>`;
  if (at < 0) return html`${text}${caps}`;
  return html`${text.slice(0, at)}${caps}${text.slice(at + KEY_MARKER.length)}`;
}

function cue(prefix: string, step: number, prefs: Record<string, unknown>, script: string): SafeHtml {
  const key = triggerMode(prefs) === 'hold' ? `${prefix}.cue` : `${prefix}.cueToggle`;
  return html`<div class="ob-cue" data-ob-cue>${cueLine(key, stepBinding(step, prefs))}</div>
    <div class="ob-script">${t(script)}</div>`;
}

const aside = (tag: string, lead: string, facts: readonly string[]): SafeHtml =>
  html`<aside class="ob-aside">
    <span class="ob-tag">${t(tag)}</span>
    <h2 class="ob-lead">${t(lead)}</h2>
    <ul class="ob-facts">${facts.map((f) => html`<li>${t(f)}</li>`)}</ul>
  </aside>`;

const liveRow = (extra: SafeHtml | string = ''): SafeHtml =>
  html`<div class="ob-live-row"><div class="ob-wave" data-ob-wave></div><span class="ob-status" data-ob-status></span>${extra}</div>`;

function welcome(prefs: Record<string, unknown>): SafeHtml {
  const bindings = keyboardRoleBindings(prefs);
  const row = (name: string, desc: string, chord: Chord | null) =>
    html`<li class="ob-keymap-row"><span class="ob-keymap-name">${t(name)}</span><span class="ob-keymap-desc">${t(desc)}</span
      ><span class="ob-caps">${keyCaps(chord)}</span></li>`;
  return html`<section class="ob-scene" data-step="0">
    <h1 class="ob-hello">${t('onboarding.welcome.hello')}</h1>
    <div class="ob-body">
      <aside class="ob-aside">
        <h2 class="ob-lead">${t('onboarding.step1.title')}</h2>
        <ul class="ob-keymap">
          ${row('onboarding.keymap.dictation', 'onboarding.keymap.dictationDesc', bindings.speak[0] ?? null)}
          ${row('onboarding.keymap.translate', 'onboarding.keymap.translateDesc', bindings.translate[0] ?? null)}
          ${row('onboarding.keymap.ask', 'onboarding.keymap.askDesc', bindings.ask[0] ?? null)}
        </ul>
      </aside>
      <div class="ob-main">
        <div class="ob-cue">${t('onboarding.mic.cue')}</div>
        <div class="ob-mic">
          <div class="ob-wave" data-ob-wave></div>
          <span class="ob-mic-status" data-ob-mic-status></span>
        </div>
      </div>
    </div>
  </section>`;
}

const field = (content: SafeHtml | string): SafeHtml =>
  html`<div class="ob-field" data-action="${FOCUS_FIELD_ACTION}" role="textbox" tabindex="0">
    <span class="ob-field-label">${t('onboarding.field.label')}</span>
    <div class="ob-field-text"><span class="ob-field-content">${content}</span><span class="ob-caret"></span></div>
    <span class="ob-field-hint">${t('onboarding.field.hint')}</span>
    <span class="ob-field-click-hint">${t('onboarding.field.clickHint')}</span>
  </div>`;

function dictation(prefs: Record<string, unknown>): SafeHtml {
  const lead = triggerMode(prefs) === 'hold' ? 'onboarding.step2.title' : 'onboarding.dict.leadToggle';
  const chips = ['onboarding.dict.chip1', 'onboarding.dict.chip2', 'onboarding.dict.chip3'];
  return html`<section class="ob-scene ob-demo" data-step="1">
    <div class="ob-body">
      ${aside('onboarding.dict.tag', lead, ['onboarding.dict.fact1', 'onboarding.dict.fact2', 'onboarding.dict.fact3'])}
      <div class="ob-main">
        ${cue('onboarding.dict', 1, prefs, 'onboarding.dict.script')}
        ${field(demoMarkup(t('onboarding.dict.raw')))}
        ${liveRow(html`<span class="ob-chips">${chips.map((c) => html`<span class="ob-chip">${t(c)}</span>`)}</span>`)}
      </div>
    </div>
  </section>`;
}

function translation(prefs: Record<string, unknown>): SafeHtml {
  return html`<section class="ob-scene ob-demo" data-step="2">
    <div class="ob-body">
      ${aside('onboarding.xlate.tag', 'onboarding.xlate.lead', ['onboarding.xlate.fact1'])}
      <div class="ob-main">
        ${cue('onboarding.xlate', 2, prefs, 'onboarding.xlate.script')}
        ${field(t('onboarding.xlate.result'))}
        ${liveRow()}
        <p class="ob-note">${t('onboarding.xlate.more')}</p>
      </div>
    </div>
  </section>`;
}

function ask(prefs: Record<string, unknown>): SafeHtml {
  const acts = ['onboarding.ask.act1', 'onboarding.ask.act2', 'onboarding.ask.act3'];
  return html`<section class="ob-scene ob-demo" data-step="3">
    <div class="ob-body">
      ${aside('onboarding.ask.tag', 'onboarding.ask.lead', ['onboarding.ask.fact1'])}
      <div class="ob-main">
        ${cue('onboarding.ask', 3, prefs, 'onboarding.ask.script')}
        <div class="ob-card">
          <span class="ob-card-note">${t('onboarding.ask.cardNote')}</span>
          <p class="ob-card-answer">${t('onboarding.ask.answer')}</p>
          <div class="ob-card-acts">${acts.map((a) => html`<span class="ob-card-act">${t(a)}</span>`)}</div>
        </div>
        ${liveRow()}
      </div>
    </div>
  </section>`;
}

function privacy(): SafeHtml {
  const items: ReadonlyArray<[string, string]> = [
    ['onboarding.privacy.p1', 'onboarding.privacy.p1desc'],
    ['onboarding.privacy.p2', 'onboarding.privacy.p2desc'],
    ['onboarding.privacy.p3', 'onboarding.privacy.p3desc'],
  ];
  return html`<section class="ob-scene" data-step="4">
    <div class="ob-body">
      <aside class="ob-aside">
        <h2 class="ob-lead">${t('onboarding.step5.title')}</h2>
        <p class="ob-note">${t('onboarding.step5.body')}</p>
      </aside>
      <div class="ob-main">
        <div class="ob-privacy">
          <h3 class="ob-privacy-title">${t('onboarding.privacy.title')}</h3>
          <ul class="ob-privacy-items">
            ${items.map(
              ([title, desc]) => html`<li class="ob-privacy-item"><span class="ob-tick">✓</span
                ><span class="ob-privacy-name">${t(title)}</span><span class="ob-privacy-desc">${t(desc)}</span></li>`,
            )}
          </ul>
        </div>
      </div>
    </div>
  </section>`;
}

/** Step `step`'s scene (0 to 4). */
export function sceneMarkup(step: number, prefs: Record<string, unknown>): SafeHtml {
  switch (step) {
    case 0:
      return welcome(prefs);
    case 1:
      return dictation(prefs);
    case 2:
      return translation(prefs);
    case 3:
      return ask(prefs);
    default:
      return privacy();
  }
}

/** The overlay's fixed parts: the head, the stage the scenes go into, the dots and the foot. */
export function overlayMarkup(): SafeHtml {
  return html`<div class="ob-window" role="dialog" aria-modal="true" aria-label="${t('onboarding.title')}">
    <header class="ob-head">
      <span class="ob-logo">VOXELLA</span>
      <span class="ob-step-label" data-ob-step-label></span>
      <button type="button" class="ob-skip" data-ob-skip>${t('onboarding.skip')}</button>
    </header>
    <div class="ob-stage" data-ob-stage></div>
    <div class="ob-dots" data-ob-dots></div>
    <footer class="ob-foot">
      <button type="button" class="ob-back" data-ob-back>${t('onboarding.back')}</button>
      <span class="ob-foot-gap"></span>
      <button type="button" class="ob-aux" data-ob-aux></button>
      <button type="button" class="ob-next" data-ob-next></button>
    </footer>
  </div>`;
}
