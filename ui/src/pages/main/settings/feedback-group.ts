// The feedback group: a short message with a category, sent to the maker's backend. One submit
// at a time; after a success the form rests for the thanks period, then starts empty.
import { getLocale, t } from '../../../lib/i18n';
import { getCurrentUser } from '../account/current-user';
import { card, el } from './controls';
import { FEEDBACK_CATEGORIES, FeedbackClient, type FeedbackCategory } from './feedback-client';
import { registerSettingsGroup, type SettingsGroup, type SettingsGroupContext } from './group-host';

export const MESSAGE_LIMIT = 1000;
export const THANKS_MS = 30_000;
const DEFAULT_CATEGORY: FeedbackCategory = 'other';

export interface FeedbackDeps {
  client: Pick<FeedbackClient, 'submit'>;
  region(): string | null;
  locale(): string | null;
  now(): number;
}

/** Characters as a reader counts them: a character outside the basic plane counts once. */
export const countCharacters = (text: string): number => [...text].length;

// The field's limit counts UTF-16 units, as the browser's own does; a pair is never split.
function withinLimit(text: string): string {
  if (text.length <= MESSAGE_LIMIT) return text;
  let cut = MESSAGE_LIMIT;
  const last = text.charCodeAt(cut - 1);
  if (last >= 0xd800 && last <= 0xdbff) cut -= 1;
  return text.slice(0, cut);
}

function mountForm(container: HTMLElement, ctx: SettingsGroupContext, deps: FeedbackDeps): void {
  const box = card(container, t('feedback.cardTitle'), t('feedback.cardDesc'));
  const area = el('textarea', 'feedback-message');
  area.id = 'feedback-message';
  area.rows = 4;
  area.maxLength = MESSAGE_LIMIT;
  area.placeholder = t('feedback.placeholder');
  area.setAttribute('aria-label', t('feedback.cardTitle'));
  const counter = el('div', 'feedback-counter');
  const count = el('span', 'feedback-count', '0');
  count.id = 'feedback-count';
  counter.append(count, ` / ${MESSAGE_LIMIT}`);

  const chips = el('div', 'feedback-categories');
  chips.setAttribute('role', 'group');
  chips.setAttribute('aria-label', t('feedback.categoryLabel'));
  const chipButtons = FEEDBACK_CATEGORIES.map((id) => {
    const chip = el('button', 'feedback-chip', t(`feedback.category.${id}`));
    chip.type = 'button';
    chip.dataset.category = id;
    chips.append(chip);
    return chip;
  });

  const footer = el('div', 'feedback-footer');
  const thanks = el('div', 'feedback-thanks');
  thanks.id = 'feedback-thanks';
  thanks.hidden = true;
  thanks.append(el('strong', 'feedback-thanks-title', t('feedback.thanks')), el('span', 'feedback-thanks-hint', t('feedback.thanksHint')));
  const submit = el('button', 'btn-primary feedback-submit', t('feedback.submit'));
  submit.type = 'button';
  submit.id = 'feedback-submit';
  submit.disabled = true;
  const defaultLabel = submit.textContent ?? '';
  footer.append(thanks, submit);
  box.append(area, counter, chips, footer);

  let selected: FeedbackCategory = DEFAULT_CATEGORY;
  let thanksUntil = 0;
  let sending = false;
  const hasText = () => area.value.trim() !== '';
  const showChips = () => {
    for (const chip of chipButtons) {
      const on = chip.dataset.category === selected;
      chip.classList.toggle('active', on);
      chip.setAttribute('aria-pressed', String(on));
    }
  };
  const setFormDisabled = (off: boolean) => {
    area.disabled = off;
    for (const chip of chipButtons) chip.disabled = off;
  };
  showChips();

  for (const chip of chipButtons) {
    // A disabled chip gets no clicks: nothing changes during the thanks period.
    chip.addEventListener('click', () => {
      selected = chip.dataset.category as FeedbackCategory;
      showChips();
    });
  }

  area.addEventListener('input', () => {
    const kept = withinLimit(area.value);
    if (kept !== area.value) area.value = kept;
    count.textContent = String(countCharacters(area.value));
    if (thanksUntil === 0 && !sending) submit.disabled = !hasText();
  });

  submit.addEventListener('click', async () => {
    if (submit.disabled || sending) return;
    const message = area.value.trim();
    if (message === '') return;
    const category = selected;
    sending = true;
    submit.disabled = true;
    submit.textContent = t('feedback.sending');
    try {
      await deps.client.submit(message, category, ctx.appVersion() || null, deps.region(), deps.locale());
    } catch {
      sending = false;
      // The category only: the message is the user's own words and stays out of the log.
      console.warn('[feedback] submit failed', { category });
      ctx.showToast('FEEDBACK_SEND_ERR', t('feedback.errorRetry'));
      submit.textContent = defaultLabel;
      submit.disabled = !hasText();
      return;
    }
    sending = false;
    submit.textContent = `✓ ${defaultLabel}`;
    area.value = '';
    count.textContent = '0';
    setFormDisabled(true);
    thanks.hidden = false;
    ctx.showToast('FEEDBACK_OK', t('feedback.sentToast'));
    thanksUntil = deps.now() + THANKS_MS;
    setTimeout(() => {
      thanksUntil = 0;
      setFormDisabled(false);
      thanks.hidden = true;
      submit.textContent = defaultLabel;
      submit.disabled = !hasText();
    }, THANKS_MS);
  });
}

export function feedbackGroup(deps: FeedbackDeps): SettingsGroup {
  return { id: 'feedback', mount: (container, ctx) => mountForm(container, ctx, deps) };
}

registerSettingsGroup(
  feedbackGroup({
    client: new FeedbackClient(),
    region: () => getCurrentUser()?.region ?? null,
    locale: () => getLocale(),
    now: () => Date.now(),
  }),
);
