// The changelog group: the running version, the release highlights and the manual update check.
// The check button carries the page-wide "check-update" action, which the frame answers.
import { getLocale, t, type Locale } from '../../../lib/i18n';
import { card, el } from './controls';
import { registerSettingsGroup, type SettingsGroup } from './group-host';

export const RELEASE_HIGHLIGHTS: Readonly<Partial<Record<Locale, readonly string[]>>> = {
  'zh-CN': [
    'macOS：重写了录音采集，说得快也能完整出字；并新增麦克风自检、录音时自动压低其他应用的声音。',
    '语音识别新增 37 种语言，说话时自动判断语种，不必手动切换。',
    '新增实时翻译：边说边把内容翻译成你指定的目标语言。',
    '按下快捷键即刻开始录音，开头不再丢字。',
    'Windows：新增托盘弹窗，从托盘图标即可直接开始录音。',
    'Windows：组合键设置支持更多按键组合，减少与其他软件冲突。',
    '新增后台更新提醒：有新版本时安静提示，不打断正在进行的输入。',
    '改进向输入框插入文字时对光标上下文的判断，减少误把占位提示当成已有内容。',
  ],
  'en-US': [
    'macOS: rebuilt audio capture so fast speech is transcribed in full, and added a microphone self-check plus automatic ducking of other apps while recording.',
    'Speech recognition now covers 37 languages and detects the spoken language automatically.',
    'Added live translation: what you say is translated into your chosen target language as you speak.',
    'Recording starts the instant you press the shortcut, so the first words are no longer clipped.',
    'Windows: added a tray popup so you can start recording straight from the tray icon.',
    'Windows: keyboard shortcuts accept more key combinations, reducing clashes with other apps.',
    'Added background update reminders that stay out of the way while you are dictating.',
    "Improved how the cursor's surrounding text is read when inserting, so placeholder hints are no longer mistaken for real content.",
  ],
};

/** The locale's own list; otherwise the Chinese list for a Chinese locale, else the English one. */
export function highlightsFor(locale: string): readonly string[] {
  return (
    RELEASE_HIGHLIGHTS[locale as Locale] ??
    (locale.toLowerCase().startsWith('zh') ? RELEASE_HIGHLIGHTS['zh-CN'] : RELEASE_HIGHLIGHTS['en-US']) ??
    []
  );
}

export function changelogGroup(locale: () => string = getLocale): SettingsGroup {
  return {
    id: 'changelog',
    mount(container, ctx) {
      const head = card(container);
      head.classList.add('settings-changelog-head');
      const version = el('div', 'settings-changelog-version');
      version.append(
        el('span', 'settings-changelog-glyph', '✦'),
        el('span', 'settings-row-label', t('settings.changelog.currentVersion')),
        el('strong', 'settings-changelog-number', `v${ctx.appVersion()}`),
      );
      const stage = el('div', 'settings-row settings-changelog-stage');
      stage.append(el('span', 'settings-row-label', t('settings.changelog.stage')), el('span', '', t('settings.changelog.stageValue')));
      head.append(version, stage);

      const notes = card(container, t('settings.changelog.notesTitle'));
      const items = highlightsFor(locale());
      if (items.length > 0) {
        const list = el('ul', 'settings-changelog-highlights');
        for (const item of items) list.append(el('li', '', item));
        notes.append(list);
      }
      notes.append(el('p', 'settings-card-desc', t('settings.changelog.notesDesc')));
      const check = el('button', 'btn-primary settings-changelog-check', t('settings.changelog.checkUpdate'));
      check.type = 'button';
      check.dataset.action = 'check-update';
      notes.append(check);
    },
  };
}

registerSettingsGroup(changelogGroup());
