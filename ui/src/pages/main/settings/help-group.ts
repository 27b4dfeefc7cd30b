// The help group: replaying the onboarding over the open settings dialog, and the maker's support
// address as a mail link with a copy button.
import { t } from '../../../lib/i18n';
import { SUPPORT_EMAIL } from '../../../lib/sites';
import { copyText } from '../frame/copy-text';
import { openOnboarding } from '../onboarding/onboarding';
import { card, el } from './controls';
import { registerSettingsGroup, type SettingsGroup, type SettingsGroupContext } from './group-host';

export const COPIED_STATE_MS = 1600;

export interface HelpDeps {
  copyText(text: string): Promise<boolean>;
  openOnboarding(step?: number): void;
  email: string;
}

function guideCard(container: HTMLElement, deps: HelpDeps): void {
  const box = card(container, t('settings.help.guideTitle'), t('settings.help.guideDesc'));
  const replay = el('button', 'btn-primary settings-help-replay', t('settings.help.guideReplay'));
  replay.type = 'button';
  replay.id = 'settings-replay-guide';
  // The settings dialog stays open beneath the onboarding.
  replay.addEventListener('click', () => deps.openOnboarding(0));
  box.append(replay);
}

function contactCard(container: HTMLElement, ctx: SettingsGroupContext, deps: HelpDeps): void {
  const box = card(container, t('settings.help.title'), t('settings.help.desc'));
  const row = el('div', 'settings-row settings-help-email-row');
  const label = el('span', 'settings-row-label', t('settings.help.emailLabel'));
  const link = el('a', 'settings-help-email', deps.email);
  link.id = 'settings-help-email';
  link.href = `mailto:${deps.email}`;
  const copy = el('button', 'settings-help-copy', t('settings.help.copyEmail'));
  copy.type = 'button';
  copy.id = 'settings-help-copy-email';
  copy.dataset.email = deps.email;
  row.append(label, link, copy);
  box.append(row);

  let copying = false;
  let restore: ReturnType<typeof setTimeout> | undefined;
  let restText = copy.textContent ?? '';
  copy.addEventListener('click', async () => {
    if (copying) return;
    copying = true;
    copy.disabled = true;
    try {
      if (await deps.copyText(copy.dataset.email ?? deps.email)) {
        ctx.showToast('HELP_COPY_OK', t('settings.help.copiedEmail'));
        if (restore === undefined) restText = copy.textContent ?? '';
        clearTimeout(restore);
        copy.textContent = t('settings.help.copied');
        copy.classList.add('is-copied');
        restore = setTimeout(() => {
          restore = undefined;
          copy.textContent = restText;
          copy.classList.remove('is-copied');
        }, COPIED_STATE_MS);
      } else {
        ctx.showToast('HELP_COPY_ERR', t('settings.help.copyFailed'));
      }
    } finally {
      copying = false;
      copy.disabled = false;
    }
  });
}

export function helpGroup(deps: HelpDeps): SettingsGroup {
  return {
    id: 'help',
    mount(container, ctx) {
      guideCard(container, deps);
      contactCard(container, ctx, deps);
    },
  };
}

registerSettingsGroup(helpGroup({ copyText: (text) => copyText(text), openOnboarding, email: SUPPORT_EMAIL }));
