// Copying a text: the program's clipboard command first, then the webview's clipboard, then a
// hidden text area copied with the document's copy command. True when one of them worked.
import { invoke } from '../../../lib/ipc';

export interface CopyDeps {
  send: typeof invoke;
  clipboard: () => Pick<Clipboard, 'writeText'> | undefined;
  doc: Document;
}

const defaults = (): CopyDeps => ({ send: invoke, clipboard: () => globalThis.navigator?.clipboard, doc: document });

export async function copyText(text: string, deps: CopyDeps = defaults()): Promise<boolean> {
  try {
    await deps.send('copy_text_to_clipboard', { text });
    return true;
  } catch {
    // Next way.
  }
  try {
    const clipboard = deps.clipboard();
    if (clipboard) {
      await clipboard.writeText(text);
      return true;
    }
  } catch {
    // Next way.
  }
  const area = deps.doc.createElement('textarea');
  area.value = text;
  area.readOnly = true;
  area.setAttribute('aria-hidden', 'true');
  area.style.position = 'fixed';
  area.style.left = '-9999px';
  area.style.top = '0';
  deps.doc.body.append(area);
  try {
    area.select();
    return deps.doc.execCommand?.('copy') === true;
  } catch {
    return false;
  } finally {
    area.remove();
  }
}
