// The answer renderer on a jsdom window (with the bundled renderer and sanitiser, and without
// them), the one HTML sink of the page's sources, and the request indicators in every phase.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createMarkdownRenderer, escapeHtml, showAnswer } from '../../frontend/src/ui/markdown.js';
import { applyRequestIndicators } from '../../frontend/src/chat/indicators.js';
import { createAppState } from '../../frontend/src/state.js';
import { pageElements } from '../../frontend/src/boot.js';
import { pageWindow } from './page_dom.mjs';

const require = createRequire(new URL('../../frontend/package.json', import.meta.url));
const { marked } = require('marked');
const createDOMPurify = require('dompurify');

function richRenderer() {
  const { win } = pageWindow();
  return { win, render: createMarkdownRenderer({ marked, purify: createDOMPurify(win), document: win.document }) };
}

const TABLE = '| Campo | Valore |\n|---|---|\n| Penale | 10% |';

test('Markdown: line breaks, tables wrapped once, handlers removed, a script shown as its text', () => {
  const { render } = richRenderer();
  assert.equal(render(''), '');
  assert.equal(render('riga uno\nriga due'), '<p>riga uno<br>riga due</p>\n');
  assert.equal(render('**10%** del valore'), '<p><strong>10%</strong> del valore</p>\n');
  const table = render(`Ecco:\n\n${TABLE}`);
  assert.match(table, /^<p>Ecco:<\/p>\n<div class="table-wrapper"><table>\n<thead>/);
  assert.equal(table.match(/table-wrapper/g).length, 1);
  const two = render(`${TABLE}\n\ntesto\n\n${TABLE}`);
  assert.equal(two.match(/<div class="table-wrapper"><table>/g).length, 2);
  // A wrapper the answer already brings is kept as the table's one wrapper.
  const own = render('<div class="table-wrapper"><table><tbody><tr><td>x</td></tr></tbody></table></div>');
  assert.equal(own, '<div class="table-wrapper"><table><tbody><tr><td>x</td></tr></tbody></table></div>');
  assert.equal(render('<img src=x onerror="alert(1)"><script>alert(2)</script>ok'), '<p><img src="x">&lt;script&gt;alert(2)&lt;/script&gt;ok</p>\n');
});

test('Markdown keeps its own output: code, lists, task lists, quotes, aligned tables, links and images', () => {
  const { render } = richRenderer();
  const cases = [
    ['```js\nconst a = 1 < 2;\n```', '<pre><code class="language-js">const a = 1 &lt; 2;\n</code></pre>\n'],
    ['- [x] fatto\n- [ ] da fare', '<ul>\n<li><input checked="" disabled="" type="checkbox"> fatto</li>\n<li><input disabled="" type="checkbox"> da fare</li>\n</ul>\n'],
    ['1. uno\n2. due', '<ol>\n<li>uno</li>\n<li>due</li>\n</ol>\n'],
    ['> citazione', '<blockquote>\n<p>citazione</p>\n</blockquote>\n'],
    ['| a | b |\n|:-:|--:|\n| 1 | 2 |', '<div class="table-wrapper"><table>\n<thead>\n<tr>\n<th align="center">a</th>\n<th align="right">b</th>\n</tr>\n</thead>\n<tbody><tr>\n<td align="center">1</td>\n<td align="right">2</td>\n</tr>\n</tbody></table></div>\n'],
    ['[link](https://x.it "titolo") ![alt](data:image/png;base64,AA==)', '<p><a href="https://x.it" title="titolo">link</a> <img src="data:image/png;base64,AA==" alt="alt"></p>\n'],
    ['~~barrato~~ `codice <b>`', '<p><del>barrato</del> <code>codice &lt;b&gt;</code></p>\n'],
    ['H<sub>2</sub>O <kbd>Ctrl</kbd>', '<p>H<sub>2</sub>O <kbd>Ctrl</kbd></p>\n'],
    ['<details><summary>Apri</summary>dentro</details>', '<details><summary>Apri</summary>dentro</details>'],
  ];
  for (const [text, html] of cases) assert.equal(render(text), html, text);
});

test('nothing of an answer reaches beyond its text: no style, no page class or id, raw tags outside HTML shown as text', () => {
  const { render } = richRenderer();
  const cases = [
    ['<div style="position:fixed;inset:0;z-index:2147483647">x</div>', '<div>x</div>'],
    ['a <span class="toast show" id="send" data-theme="dark" popover>b</span>', '<p>a <span>b</span></p>\n'],
    ['<div class="table-wrapper sidebar-backdrop">c</div>', '<div>c</div>'],
    ['<style>#composer{visibility:hidden !important}</style>', '&lt;style&gt;#composer{visibility:hidden !important}&lt;/style&gt;'],
    ['Per i CSS si usa il tag <style> dentro head.\n\nSeconda riga.', '<p>Per i CSS si usa il tag &lt;style&gt; dentro head.</p>\n<p>Seconda riga.</p>\n'],
    ['<svg><style>#send{display:none}</style></svg>ok', '<p>&lt;svg&gt;&lt;style&gt;#send{display:none}&lt;/style&gt;&lt;/svg&gt;ok</p>\n'],
    ['Un commento <!-- nota --> e <velt-nota>.', '<p>Un commento &lt;!-- nota --&gt; e &lt;velt-nota&gt;.</p>\n'],
    // The text after an inline <code>, <kbd> or <pre> is text too, up to its end tag and beyond.
    ['Nel codice <code>if a<b then</code> fine.', '<p>Nel codice <code>if a&lt;b then</code> fine.</p>\n'],
    ['Il ciclo <code>for (i=0; i<n; i++) somma(i)</code> termina.', '<p>Il ciclo <code>for (i=0; i&lt;n; i++) somma(i)</code> termina.</p>\n'],
    ['<kbd>Tab</kbd> poi <code>x <style @a> y</code> resto del testo', '<p><kbd>Tab</kbd> poi <code>x &lt;style @a&gt; y</code> resto del testo</p>\n'],
    ['Premi <kbd>a<b</kbd> poi <code>1 <velt-nota> 2</code> fine', '<p>Premi <kbd>a&lt;b</kbd> poi <code>1 &lt;velt-nota&gt; 2</code> fine</p>\n'],
    ['Testo <pre>x<y</pre> fine', '<p>Testo </p><pre>x&lt;y</pre> fine<p></p>\n'],
    // Allowed tags and references inside it stay markup, as elsewhere.
    ['<code>a <b>grassetto</b> & b &lt; c</code> dopo', '<p><code>a <b>grassetto</b> &amp; b &lt; c</code> dopo</p>\n'],
  ];
  for (const [text, html] of cases) assert.equal(render(text), html, text);
});

test('re-rendering a growing answer keeps one wrapper per table and ends as one whole render', () => {
  const { win, render } = richRenderer();
  const answer = `Intro\n\n${TABLE}\n| Foro | Milano |\n\nFine.`;
  const container = win.document.createElement('div');
  for (let end = 1; end <= answer.length; end += 1) showAnswer(container, answer.slice(0, end), render);
  assert.equal(container.querySelectorAll('.table-wrapper').length, 1);
  assert.equal(container.querySelectorAll('.table-wrapper > table').length, 1);
  assert.equal(container.innerHTML, render(answer));
});

test('without the renderer or the sanitiser an answer is escaped text with its line breaks', () => {
  const { win } = pageWindow();
  for (const deps of [{}, { marked, document: win.document }, { purify: createDOMPurify(win), document: win.document }]) {
    const render = createMarkdownRenderer(deps);
    assert.equal(render(''), '');
    assert.equal(
      render(`${TABLE}\n<b>"l'a"</b> & co`),
      '| Campo | Valore |<br>|---|---|<br>| Penale | 10% |<br>&lt;b&gt;&quot;l&#039;a&quot;&lt;/b&gt; &amp; co',
    );
  }
  assert.equal(escapeHtml('&lt;'), '&amp;lt;', 'the ampersand goes first');
});

test('the page sources have one HTML sink: the answer renderer', () => {
  const root = fileURLToPath(new URL('../../frontend/src/', import.meta.url));
  const sinks = /\.(innerHTML|outerHTML)\s*=|insertAdjacentHTML|document\.write|DOMParser|createContextualFragment/;
  const found = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.name.endsWith('.js')) {
        readFileSync(full, 'utf8')
          .split('\n')
          .forEach((line, i) => {
            if (sinks.test(line)) found.push(`${path.relative(root, full)}:${line.trim()}`);
          });
      }
    }
  };
  walk(root);
  assert.deepEqual(found, ['ui/markdown.js:template.innerHTML = html;', 'ui/markdown.js:container.innerHTML = renderMarkdown(text);']);
});

test('request indicators: the send button, the composer and the status label in every phase', () => {
  const { win } = pageWindow();
  const el = pageElements(win.document);
  const rows = [
    // phase, activation, mode, runtime status -> disabled, classes, text, aria-label, title, busy, label
    ['idle', false, 'llama', 'ready', false, '', '↑', 'Invia messaggio', 'Invia', false, 'PRONTO'],
    ['idle', false, 'llama', 'loading', false, '', '↑', 'Invia messaggio', 'Invia', false, 'CARICAMENTO'],
    ['idle', false, 'llama', 'offline', false, '', '↑', 'Invia messaggio', 'Invia', false, 'OFFLINE'],
    ['idle', false, 'llama', 'unknown', false, '', '↑', 'Invia messaggio', 'Invia', false, 'RUNTIME'],
    ['idle', false, 'mock', 'offline', false, '', '↑', 'Invia messaggio', 'Invia', false, 'SIMULATO'],
    ['idle', true, 'llama', 'ready', false, '', '↑', 'Invia messaggio', 'Invia', true, 'PRONTO'],
    ['retrieving', false, 'llama', 'ready', false, 'stop', '■', 'Interrompi generazione', 'Stop', true, 'RETRIEVAL'],
    ['generating', false, 'mock', 'ready', false, 'stop', '■', 'Interrompi generazione', 'Stop', true, 'GENERAZIONE'],
    ['stopping', false, 'llama', 'ready', true, 'stop stopping', '■', 'Interruzione in corso', 'Interruzione in corso', true, 'ARRESTO'],
    ['error', false, 'llama', 'offline', true, 'stopping', '!', 'Richiesta terminata con errore', 'Errore', true, 'ERRORE'],
    ['paused', false, 'llama', 'ready', false, '', '↑', 'Invia messaggio', 'Invia', false, 'PAUSED'],
  ];
  const state = createAppState();
  for (const [phase, activation, mode, status, disabled, classes, text, aria, title, busy, label] of rows) {
    state.request.phase = phase;
    state.runtimeActivationInProgress = activation;
    state.runtime.mode = mode;
    state.runtime.status = status;
    applyRequestIndicators(el, state);
    const send = el.send;
    const seen = [send.disabled, [...send.classList].filter((c) => c !== 'send').join(' '), send.textContent, send.getAttribute('aria-label'), send.title];
    assert.deepEqual(seen, [disabled, classes, text, aria, title], `${phase} ${activation} ${mode}`);
    assert.equal(el.composerBox.classList.contains('request-active'), busy, `${phase} box`);
    assert.equal(el.composer.disabled, busy, `${phase} composer`);
    assert.equal(el.runtimeStatus.textContent, label, `${phase} ${mode} ${status}`);
  }
});
