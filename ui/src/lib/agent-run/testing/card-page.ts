// The run view alone in a page, for the browser suite and the bench: the service's base URL and
// user token come from the page's query, the host services are recorded on the window.
import { AgentRunCard } from '../card';
import { markdownToHtml, renderMarkdown, renderMarkdownNodes, sanitizeHtml } from '../markdown';

const query = new URLSearchParams(location.search);
const recorded: Array<[string, unknown]> = [];
const card = new AgentRunCard(document, {
  access: { baseUrl: () => query.get('base') ?? '', agentToken: () => null, userToken: () => query.get('user') },
  onError: (code, e) => recorded.push(['error', `${code}: ${e.message}`]),
  copy: (text) => void recorded.push(['copy', text]),
  openArtifact: (a) => void recorded.push(['open', a.artifact_id]),
  revealArtifact: (a) => void recorded.push(['reveal', a.artifact_id]),
  pickFiles: async () => [],
  readAttachments: async () => [],
  minimize: () => {},
  toggleMaximize: () => {},
  hide: () => void recorded.push(['hide', null]),
});
document.getElementById('app')!.append(card.root);
Object.assign(window, { card, recorded, markdownToHtml, renderMarkdown, renderMarkdownNodes, sanitizeHtml });
document.getElementById('app')!.dataset.ready = 'card';

// A card on a scripted transport for the bench: events go straight to its handlers, and the
// time spent in handlers and in redraw frames is summed.
function scriptedCard() {
  let onEvent: (e: Record<string, unknown>) => void = () => {};
  let end: () => void = () => {};
  let busy = 0;
  const timed = (f: () => void) => {
    const t0 = performance.now();
    f();
    busy += performance.now() - t0;
  };
  const client = {
    run: (_b: unknown, h: { onEvent: (e: Record<string, unknown>) => void }) =>
      new Promise<void>((r) => {
        onEvent = h.onEvent;
        end = r;
      }),
  };
  const host = document.createElement('div');
  document.body.append(host);
  const c = new AgentRunCard(document, {
    access: { baseUrl: () => '', agentToken: () => null, userToken: () => null },
    client: client as never,
    onError: () => {},
    copy: () => {},
    openArtifact: () => {},
    revealArtifact: () => {},
    pickFiles: async () => [],
    readAttachments: async () => [],
    minimize: () => {},
    toggleMaximize: () => {},
    hide: () => {},
    frame: (cb) => requestAnimationFrame(() => timed(cb)),
  });
  host.append(c.root);
  void c.start({ instruction: 'bench', trace_id: 't', parent_task_id: 'p' });
  return {
    send: (e: Record<string, unknown>) => timed(() => onEvent(e)),
    end: () => end(),
    busy: () => busy,
    reset: () => (busy = 0),
    remove: () => host.remove(),
  };
}
Object.assign(window, { scriptedCard });
