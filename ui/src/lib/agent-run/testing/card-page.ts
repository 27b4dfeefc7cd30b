// The run view alone in a page, for the browser suite and the bench: the service's base URL and
// user token come from the page's query, the host services are recorded on the window.
import { AgentRunCard } from '../card';
import { markdownToHtml, renderMarkdown } from '../markdown';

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
Object.assign(window, { card, recorded, markdownToHtml, renderMarkdown });
document.getElementById('app')!.dataset.ready = 'card';
