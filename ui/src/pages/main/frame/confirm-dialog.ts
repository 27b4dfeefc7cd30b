// The page's confirmation dialog: one overlay, made on first use and kept in the body. It answers
// once: true on confirm; false on cancel, a press on the overlay outside the card, or Escape.
// Escape is taken in the capturing phase with its default prevented, without stopping it, so the
// page's other Escape handlers still see the key.
import { t } from '../../../lib/i18n';
import type { ConfirmOptions } from '../settings/group-host';

export const CONFIRM_OVERLAY_CLASS = 'voxella-confirm-overlay';

interface Parts {
  overlay: HTMLElement;
  card: HTMLElement;
  title: HTMLElement;
  message: HTMLElement;
  cancel: HTMLButtonElement;
  ok: HTMLButtonElement;
}

const built = new WeakMap<Document, Parts>();
// The answer of the dialog now open, so a second call settles the first as cancelled.
const pending = new WeakMap<Document, (answer: boolean) => void>();

function parts(doc: Document): Parts {
  const known = built.get(doc);
  if (known && known.overlay.isConnected) return known;
  const overlay = doc.createElement('div');
  overlay.className = CONFIRM_OVERLAY_CLASS;
  overlay.hidden = true;
  const card = doc.createElement('div');
  card.className = 'confirm-dialog';
  card.setAttribute('role', 'dialog');
  card.setAttribute('aria-modal', 'true');
  const title = doc.createElement('h2');
  title.className = 'confirm-title';
  const message = doc.createElement('p');
  message.className = 'confirm-message';
  const row = doc.createElement('div');
  row.className = 'confirm-actions';
  const cancel = doc.createElement('button');
  cancel.type = 'button';
  cancel.className = 'confirm-cancel';
  const ok = doc.createElement('button');
  ok.type = 'button';
  row.append(cancel, ok);
  card.append(title, message, row);
  overlay.append(card);
  doc.body.append(overlay);
  const made = { overlay, card, title, message, cancel, ok };
  built.set(doc, made);
  return made;
}

export function confirmDialog(options: ConfirmOptions, doc: Document = document): Promise<boolean> {
  pending.get(doc)?.(false);
  const p = parts(doc);
  p.title.textContent = options.title ?? '';
  p.title.hidden = !options.title;
  p.message.textContent = options.message;
  p.ok.textContent = options.confirmLabel;
  p.ok.className = `confirm-ok ${options.danger ? 'btn-danger' : 'btn-primary'}`;
  p.cancel.textContent = options.cancelLabel ?? t('common.cancel');
  p.overlay.hidden = false;

  return new Promise<boolean>((resolve) => {
    const onOk = () => done(true);
    const onCancel = () => done(false);
    const onPress = (e: MouseEvent) => {
      if (!(e.target instanceof Node) || !p.card.contains(e.target)) done(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      done(false);
    };
    const done = (answer: boolean) => {
      if (pending.get(doc) !== done) return;
      pending.delete(doc);
      p.ok.removeEventListener('click', onOk);
      p.cancel.removeEventListener('click', onCancel);
      p.overlay.removeEventListener('mousedown', onPress);
      doc.removeEventListener('keydown', onKey, true);
      p.overlay.hidden = true;
      resolve(answer);
    };
    pending.set(doc, done);
    p.ok.addEventListener('click', onOk);
    p.cancel.addEventListener('click', onCancel);
    p.overlay.addEventListener('mousedown', onPress);
    doc.addEventListener('keydown', onKey, true);
    p.cancel.focus();
  });
}
