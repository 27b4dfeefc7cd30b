// The community code dialog, opened from the sidebar card: focus goes to its close control, and
// it closes on that, on its got-it button, on a click on the backdrop and on Escape.
export function installCommunityDialog(doc: Document): void {
  const modal = doc.getElementById('community-qr-modal');
  const opener = doc.getElementById('open-community-qr');
  if (!modal || !opener) return;
  let onKey: ((e: KeyboardEvent) => void) | null = null;
  const close = () => {
    if (modal.hidden) return;
    modal.hidden = true;
    if (onKey) doc.removeEventListener('keydown', onKey);
    onKey = null;
  };
  opener.addEventListener('click', () => {
    if (!modal.hidden) return;
    modal.hidden = false;
    onKey = (e) => {
      if (e.key === 'Escape') close();
    };
    doc.addEventListener('keydown', onKey);
    modal.querySelector<HTMLElement>('.community-qr-close')?.focus();
  });
  modal.querySelector('.community-qr-close')?.addEventListener('click', close);
  modal.querySelector('.community-qr-got-it')?.addEventListener('click', close);
  modal.addEventListener('click', (e) => {
    if (e.target === modal) close();
  });
}
