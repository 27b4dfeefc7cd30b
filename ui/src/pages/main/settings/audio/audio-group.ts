// The settings dialog's audio group: the microphone row, which names the microphone in use and
// opens the microphone dialog, kept in step with the stored mic_device_id.
import { t } from '../../../../lib/i18n';
import { registerSettingsGroup, type SettingsGroup, type SettingsGroupContext } from '../group-host';
import { MicrophoneDialog, storedDevice, type AudioInputDevice, type MicrophoneDialogOptions } from './microphone-dialog';
import './audio.css';

const MIC_KEY = 'mic_device_id';

/** The mounted group: its row, its dialog and the redraw after a synchronisation. */
export class AudioGroup {
  readonly dialog: MicrophoneDialog;
  readonly display: HTMLButtonElement;
  private redraws = 0;
  // The device this window chose last; its line keeps the chosen mark until the device changes.
  private chosen: { id: string | null } | null = null;

  constructor(
    container: HTMLElement,
    private readonly context: SettingsGroupContext,
    options: Omit<MicrophoneDialogOptions, 'onChosen'> = {},
  ) {
    const doc = container.ownerDocument;
    const row = doc.createElement('div');
    row.className = 'settings-row mic-row';
    const label = doc.createElement('span');
    label.className = 'settings-row-label';
    label.textContent = t('settings.audio.micLabel');
    this.display = doc.createElement('button');
    this.display.type = 'button';
    this.display.id = 'mic-current-display';
    this.display.className = 'settings-row-value';
    row.append(label, this.display);
    container.append(row);
    this.dialog = new MicrophoneDialog(doc.body, context, {
      ...options,
      onChosen: (text, id) => {
        this.display.textContent = text;
        this.chosen = { id };
      },
    });
    row.addEventListener('click', () => this.dialog.open());
    this.display.textContent = storedDevice(context.preferences())
      ? t('settings.audio.micSelected')
      : t('settings.audio.micAuto');
    context.onPreferencesSynced([MIC_KEY], () => void this.redraw());
  }

  // After the stored device changed elsewhere (the tray popup, another view): the row names it,
  // the dialog marks it, and a dialog showing another selection closes.
  async redraw(): Promise<void> {
    const pass = ++this.redraws;
    const stored = storedDevice(this.context.preferences());
    this.dialog.storedChanged(stored);
    // The program tells every window of a stored choice, this one too: its own choice keeps
    // the line the dialog wrote.
    if (this.chosen && this.chosen.id === stored) return;
    this.chosen = null;
    if (stored === null) {
      this.display.textContent = t('settings.audio.micAuto');
      return;
    }
    let devices: AudioInputDevice[] = [];
    try {
      devices = (await this.context.invoke<AudioInputDevice[]>('list_audio_input_devices')) ?? [];
    } catch (e) {
      console.warn('[microphone] list failed', e instanceof Error ? e.message : String(e));
    }
    if (pass !== this.redraws) return;  // a later pass decides
    const device = Array.isArray(devices) ? devices.find((d) => d.id === stored) : undefined;
    this.display.textContent = device?.display_name || t('settings.audio.micSelected');
  }
}

let mounted: AudioGroup | null = null;

export const audioGroup: SettingsGroup = {
  id: 'audio',
  mount(container, context) {
    mounted = new AudioGroup(container, context);
  },
  closed() {
    mounted?.dialog.close();
  },
};

registerSettingsGroup(audioGroup);
