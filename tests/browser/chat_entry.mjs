// Test entry for the built page: the page's answer renderer, the conversation view's message
// row and the conversation's link and form guard, without the rest of the application. `window.__chat`
// streams a text into a live row the way the send flow does:
//   stream(text, pieces, { naive, intervalMs }) → { html, whole, renders }
// Each fragment arrives in a task of its own (as the shell's HTTP reads do); `naive` renders the
// whole answer after every fragment, otherwise at most once per animation frame and the last
// fragment when the stream ends. `intervalMs` spaces the fragments (0: one task after the other).
import { createPageRenderer } from '../../frontend/src/ui/renderer.js';
import { showAnswer } from '../../frontend/src/ui/markdown.js';
import { buildMessageRow } from '../../frontend/src/conversation/message-row.js';
import { createFrameRenderer } from '../../frontend/src/chat/frames.js';
import { guardConversation } from '../../frontend/src/chat/view.js';

const render = createPageRenderer(window);
const conversation = document.getElementById('conversation');
guardConversation(conversation);

// The next task: a message to ourselves when there is no spacing (timers are clamped to 4 ms once
// nested), else a timer.
function nextTask(intervalMs) {
  if (intervalMs > 0) return new Promise((resolve) => setTimeout(resolve, intervalMs));
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(null);
  });
}

async function stream(text, pieces, { naive = false, intervalMs = 0 } = {}) {
  conversation.replaceChildren();
  const rowView = { renderMarkdown: render, hasDocument: () => false, later: (fn, ms) => setTimeout(fn, ms), refs: new WeakMap() };
  const { row, container } = buildMessageRow(document, { role: 'assistant', text: '', status: 'streaming' }, true, rowView);
  conversation.append(row);
  let renders = 0;
  const paint = (value) => {
    renders += 1;
    showAnswer(container, value, render);
  };
  const live = createFrameRenderer({
    requestFrame: (fn) => requestAnimationFrame(fn),
    cancelFrame: (id) => cancelAnimationFrame(id),
    render: paint,
  });
  let sofar = '';
  performance.mark('stream-start');
  for (const piece of pieces) {
    await nextTask(intervalMs);
    sofar += piece;
    if (naive) paint(sofar);
    else live.push(sofar);
  }
  live.flush();
  // The final row's images report their load or failure after this task: wait for each, so an
  // inline handler that survived would have run. An image without an address reports neither.
  await Promise.all(
    [...container.querySelectorAll('img[src], img[srcset]')].map(
      (img) =>
        new Promise((resolve) => {
          img.addEventListener('load', resolve, { once: true });
          img.addEventListener('error', resolve, { once: true });
        }),
    ),
  );
  // Let the last render reach the screen before the end mark.
  await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  performance.mark('stream-end');
  return { html: container.innerHTML, whole: render(text), renders };
}

window.__chat = { stream, render };
window.__chatReady = true;
