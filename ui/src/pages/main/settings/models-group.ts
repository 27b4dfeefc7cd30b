// The models page: the hosted routes, shown and never changed.
import { t } from '../../../lib/i18n';
import { card, el } from './controls';
import { registerSettingsGroup } from './group-host';

const SECTIONS: ReadonlyArray<[title: string, description: string, route: string]> = [
  ['models.sectionVoice', 'models.sectionVoiceDesc', 'models.routeDefault'],
  ['models.sectionAssistant', 'models.sectionAssistantDesc', 'models.routeDefault'],
  ['models.sectionSearch', 'models.sectionSearchDesc', 'models.searchDefault'],
];

export function mountModelsGroup(container: HTMLElement): void {
  const banner = el('div', 'settings-models-banner');
  banner.append(el('strong', 'settings-models-banner-title', t('models.hosted.title')), el('p', '', t('models.hosted.desc')));
  container.append(banner);
  for (const [title, description, route] of SECTIONS) {
    const box = card(container, t(title), t(description));
    const label = el('label', 'settings-row-label', t('models.routeAria'));
    const select = el('select', 'settings-models-route');
    select.setAttribute('aria-label', t('models.routeAria'));
    const only = el('option', '', t(route));
    only.value = 'default';
    only.selected = true;
    select.append(only);
    // One route only: the choice is shown, never changed.
    select.disabled = true;
    label.append(select);
    box.append(label);
  }
}

registerSettingsGroup({ id: 'models', mount: mountModelsGroup });
