// The update's progress overlay and the texts around it. The overlay carries the confirm dialog's
// class as well as its own, so while it is up the page counts a dialog as open and no second
// update question is put over it.
import { t } from '../../../lib/i18n';
import { CONFIRM_OVERLAY_CLASS } from '../frame/confirm-dialog';

export const UPDATE_OVERLAY_CLASS = 'voxella-update-overlay';
export const MAX_NOTES_LENGTH = 360;

/** Release notes as the question shows them: no carriage returns or line-end blanks, trimmed, cut at 360. */
export function cleanNotes(notes: unknown): string {
  if (typeof notes !== 'string') return '';
  const text = notes.replace(/\r/g, '').replace(/[ \t]+$/gm, '').trim();
  if (text.length <= MAX_NOTES_LENGTH) return text;
  return `${text.slice(0, MAX_NOTES_LENGTH).trimEnd()}…`;
}

/** The share downloaded, in whole per cent (halves up), within 0..100. */
export function percentOf(downloaded: number, total: number): number {
  return Math.min(100, Math.max(0, Math.floor((downloaded * 100) / total + 0.5)));
}

// One message of the download's channel.
export interface DownloadEvent {
  event: 'Started' | 'Progress' | 'Finished';
  data?: { contentLength?: number | null; chunkLength?: number };
}

export class ProgressOverlay {
  readonly root: HTMLElement;
  private readonly text: HTMLElement;
  private readonly bar: HTMLElement;
  private readonly fill: HTMLElement;
  private total = 0;
  private downloaded = 0;

  constructor(doc: Document) {
    this.root = doc.createElement('div');
    this.root.className = `${CONFIRM_OVERLAY_CLASS} ${UPDATE_OVERLAY_CLASS}`;
    this.root.setAttribute('role', 'status');
    this.root.setAttribute('aria-live', 'polite');
    const card = doc.createElement('div');
    card.className = 'update-progress-card';
    const title = doc.createElement('h2');
    title.className = 'update-progress-title';
    title.textContent = t('update.progressTitle');
    this.text = doc.createElement('p');
    this.text.className = 'update-progress-text';
    this.text.textContent = t('update.downloading');
    this.bar = doc.createElement('div');
    this.bar.className = 'update-progress-bar is-indeterminate';
    this.fill = doc.createElement('div');
    this.fill.className = 'update-progress-fill';
    this.bar.append(this.fill);
    card.append(title, this.text, this.bar);
    this.root.append(card);
    doc.body.append(this.root);
  }

  /** The shown percentage, or null while the bar is indeterminate. */
  percent(): number | null {
    return this.bar.classList.contains('is-indeterminate') ? null : Number(this.bar.dataset.percent);
  }

  handle(message: DownloadEvent): void {
    if (message.event === 'Started') {
      const length = message.data?.contentLength;
      this.total = typeof length === 'number' && Number.isFinite(length) && length > 0 ? length : 0;
      this.downloaded = 0;
      if (this.total > 0) this.show(0, `${t('update.downloading')} 0%`);
    } else if (message.event === 'Progress') {
      const chunk = message.data?.chunkLength;
      if (typeof chunk === 'number' && Number.isFinite(chunk)) this.downloaded += chunk;
      if (this.total > 0) {
        const percent = percentOf(this.downloaded, this.total);
        this.show(percent, `${t('update.downloading')} ${percent}%`);
      }
    } else if (message.event === 'Finished') {
      this.installing();
    }
  }

  installing(): void {
    this.show(100, t('update.installing'));
  }

  remove(): void {
    this.root.remove();
  }

  private show(percent: number, text: string): void {
    this.bar.classList.remove('is-indeterminate');
    this.bar.dataset.percent = String(percent);
    this.fill.style.width = `${percent}%`;
    this.text.textContent = text;
  }
}
