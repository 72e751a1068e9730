// The window as a person sees it, at the smallest size the window allows (900x640) and at
// 1280x800, in the light and the dark theme, with a full sidebar (twelve conversations, three
// knowledge folders) and an answer streamed by the stand-in server that holds a wide table:
// nothing is drawn over anything else, the history list scrolls inside its own section, the main
// buttons keep their colours under the pointer, every text reads against its background, the
// settings dialog opens with its title in view, the Inspector drawer leaves the composer free and
// closes by Escape and by a click beside it, and the model menu answers the keyboard.
//
// Colours and boxes are read from the page (getComputedStyle, getBoundingClientRect); the pointer
// and the keys go through WebDriver actions. A screenshot of every state goes to
// $VELT_E2E_OUTPUT/window, else build/e2e-output/window (not committed); the run prints the folder.
// The stand-in server listens on the page's default address (127.0.0.1:8080).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdir, mkdtemp, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { click, element, screenshot, startApp, type, waitFor } from './harness.mjs';
import { portIsFree, startStandIn } from './stand_in.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const output = path.join(process.env.VELT_E2E_OUTPUT || path.join(repo, 'build', 'e2e-output'), 'window');
const PORT = 8080;
const work = await mkdtemp(path.join(tmpdir(), 'velt-e2e-window-'));
const model = path.join(work, 'model.gguf');

const HOUR = 3600 * 1000;
const NOW = Date.now();
const FOLDERS = ['Contratti fornitori', 'Verbali riunioni', 'Policy aziendali'];

// A table of ten columns whose words alone are wider than the message column, then enough words
// that the answer is still streaming while the Stop button is looked at.
const HEAD = ['Articolo', 'Riferimento', 'Controparte', 'Decorrenza', 'Scadenza', 'Importo', 'Penale', 'Recesso', 'Responsabile', 'Annotazioni'];
const ROWS = [
  ['Articolo 7', 'Fornitura', 'Magazzino centrale', 'Gennaio 2024', 'Dicembre 2026', '12.000 euro', '750 euro al giorno', 'Preavviso novanta giorni', 'Ufficio acquisti', 'Rinnovo automatico'],
  ['Articolo 8', 'Manutenzione', 'Officina Verona', 'Marzo 2024', 'Febbraio 2025', '4.500 euro', 'Nessuna', 'Preavviso trenta giorni', 'Ufficio tecnico', 'Verifica trimestrale'],
  ['Articolo 9', 'Trasporti', 'Logistica Nord', 'Aprile 2024', 'Marzo 2027', '27.300 euro', '1% settimanale', 'Recesso immediato', 'Direzione generale', 'Clausola penale'],
];
const tableRow = (cells) => `| ${cells.join(' | ')} |`;
const TABLE = [tableRow(HEAD), tableRow(HEAD.map(() => '---')), ...ROWS.map(tableRow)].join('\n');
const TAIL = Array.from({ length: 1200 }, (_, i) => `seguito${i}`).join(' ');
const REPLY = `Ecco il riepilogo dei contratti:\n\n${TABLE}\n\n${TAIL}`;
const QUESTION = 'Riassumi i contratti in una tabella';

// Twelve conversations over the last days; the newest holds an answer with an excerpt and a
// citation, so the open conversation shows both next to the streamed table.
function conversations() {
  const list = Array.from({ length: 12 }, (_, i) => ({
    id: `chat-${NOW - i * 9 * HOUR}-seed${i}`,
    title: `Domanda sul contratto numero ${i + 1} del magazzino centrale`,
    preview: `Anteprima della conversazione ${i + 1} con un testo abbastanza lungo da essere tagliato`,
    updatedAt: NOW - i * 9 * HOUR,
    messages: [
      { role: 'user', text: `Domanda ${i + 1}`, timestamp: NOW - i * 9 * HOUR },
      { role: 'assistant', text: `Risposta ${i + 1}`, timestamp: NOW - i * 9 * HOUR, status: 'complete', trace: [], citations: [] },
    ],
  }));
  const citation = { label: 'penale.docx', docName: 'penale.docx', docId: 'doc-penale', chunkId: 'chunk-1', page: null, highlight: 'La penale ammonta a 750 euro.' };
  list[0].messages[1] = {
    role: 'assistant',
    text: 'La penale per ritardata consegna ammonta a **750 euro** al giorno.',
    timestamp: NOW,
    status: 'complete',
    trace: [
      { label: '[ROUTING]', value: 'llama-server' },
      { snippet: { docId: 'doc-penale', chunkId: 'chunk-1', docName: 'penale.docx', page: null, text: 'La penale ammonta a 750 euro.', highlight: '' } },
    ],
    citations: [citation],
  };
  return list;
}

const knowledge = () =>
  FOLDERS.map((name, i) => ({
    id: `k-${NOW}-seed${i}`,
    name,
    path: path.join(work, 'cartelle', name),
    scope: 'recursive',
    status: 'ready',
    files: 3 + i,
    active: true,
    updatedAt: NOW,
    lastIndexedAt: NOW,
    errorCode: null,
  }));

// Page-side measures, put in front of every script that needs them.
const MEASURES = String.raw`
  const colour = (text) => {
    let m = /^rgba?\(([^)]*)\)$/.exec(text);
    if (m) {
      const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    }
    m = /^color\(srgb ([^)]*)\)$/.exec(text);
    if (m) {
      const p = m[1].split(/[\s/]+/).filter(Boolean).map(Number);
      return [p[0] * 255, p[1] * 255, p[2] * 255, p.length > 3 ? p[3] : 1];
    }
    throw new Error('colour not understood: ' + text);
  };
  const over = (top, bottom) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3])).concat(1);
  // The opaque colour behind an element: its own and its ancestors' backgrounds, composed.
  const backdrop = (el) => {
    const layers = [];
    for (let n = el; n && n.nodeType === 1; n = n.parentElement) {
      const c = colour(getComputedStyle(n).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    let base = [255, 255, 255, 1];
    for (const layer of layers.reverse()) base = over(layer, base);
    return base;
  };
  const opacity = (el) => {
    let o = 1;
    for (let n = el; n && n.nodeType === 1; n = n.parentElement) o *= Number(getComputedStyle(n).opacity);
    return o;
  };
  const luminance = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const hex = (c) => '#' + c.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');
  const name = (el) => el.id ? '#' + el.id : el.tagName.toLowerCase() + (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '');
  const path = (el) => [el.parentElement && el.parentElement !== document.body ? name(el.parentElement) : '', name(el)].filter(Boolean).join(' > ');
  // The contrast of a text against what is behind it, its colour faded by the opacity it is drawn with.
  const contrastOf = (el) => {
    const style = getComputedStyle(el);
    const fg = colour(style.color);
    const bg = backdrop(el);
    const drawn = over([fg[0], fg[1], fg[2], fg[3] * opacity(el)], bg);
    return { ratio: ratio(drawn, bg), fg: hex(drawn), bg: hex(bg) };
  };
  // A glyph that stands for an action or a state ("★", "↑", "■", "☰", "▾") is an icon.
  const isIcon = (text) => /^[^\p{L}\p{N}\s]{1,2}$/u.test(text);
  // Every text the page draws that a person can see, with the contrast it needs: 3:1 for icons and
  // large text, 4.5:1 for the rest. Disabled controls are left out.
  const unreadable = (css) => {
    const out = [];
    const walker = document.createTreeWalker(css ? document.querySelector(css) : document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.data.trim();
      const el = node.parentElement;
      if (text === '' || !el || el.closest(':disabled, [hidden], [inert]')) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const box = range.getBoundingClientRect();
      if (box.width < 1 || box.height < 1) continue;
      const style = getComputedStyle(el);
      if (style.visibility !== 'visible' || opacity(el) === 0) continue;
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
      const need = isIcon(text) || large ? 3 : 4.5;
      const c = contrastOf(el);
      if (c.ratio < need) out.push(path(el) + ' "' + text.slice(0, 30) + '": ' + c.ratio.toFixed(2) + ':1 < ' + need + ':1 (' + c.fg + ' on ' + c.bg + ')');
    }
    return out;
  };
  const rect = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
  const intersect = (a, b) => ({ left: Math.max(a.left, b.left), top: Math.max(a.top, b.top), right: Math.min(a.right, b.right), bottom: Math.min(a.bottom, b.bottom) });
  const overlaps = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
  const inside = (a, b) => a.left >= b.left - 0.5 && a.top >= b.top - 0.5 && a.right <= b.right + 0.5 && a.bottom <= b.bottom + 0.5;
  const shownBox = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility === 'visible' ? rect(r) : null;
  };
  // What an element draws: its own box and those of everything inside it (texts included), each
  // cut by the scrolling or clipping boxes between it and the element.
  const painted = (root) => {
    const boxes = [];
    const clipOf = (n) => {
      let clip = null;
      for (let a = n.parentElement; a && a !== root.parentElement; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (s.overflowX !== 'visible' || s.overflowY !== 'visible') {
          const r = rect(a.getBoundingClientRect());
          clip = clip ? intersect(clip, r) : r;
        }
      }
      return clip;
    };
    const add = (box, holder) => {
      if (!box || box.right - box.left < 1 || box.bottom - box.top < 1) return;
      const clip = clipOf(holder);
      const cut = clip ? intersect(box, clip) : box;
      if (cut.right - cut.left > 0.5 && cut.bottom - cut.top > 0.5) boxes.push(cut);
    };
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
    for (let node = root; node; node = walker.nextNode()) {
      if (node.nodeType === 1) {
        if (node.closest('[hidden]')) continue;
        add(shownBox(node), node);
      } else if (node.data.trim() !== '' && node.parentElement && !node.parentElement.closest('[hidden]')) {
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const r of range.getClientRects()) add(rect(r), node);
      }
    }
    return boxes;
  };
  // Pairs of the given elements of which one draws over the other.
  const drawnOver = (elements) => {
    const out = [];
    const drawn = elements.map((el) => ({ el, boxes: painted(el) }));
    for (let i = 0; i < drawn.length; i += 1) {
      for (let j = i + 1; j < drawn.length; j += 1) {
        const a = drawn[i];
        const b = drawn[j];
        if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
        if (a.boxes.some((x) => b.boxes.some((y) => overlaps(x, y)))) out.push(name(a.el) + ' / ' + name(b.el));
      }
    }
    return out;
  };
  // How many lines an element's text takes.
  const lines = (el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
  };
`;

const measure = (app, body, args = []) => app.execute(`${MEASURES}\n${body}`, args);

// Waits (in the page) until no CSS transition runs, then takes the measure in the same frame.
const settled = (app, body, args = []) =>
  app.executeAsync(
    `${MEASURES}
     const done = arguments[arguments.length - 1];
     const take = () => {
       if (document.getAnimations().some((a) => a instanceof CSSTransition && a.playState === 'running')) return requestAnimationFrame(take);
       try { done((() => { ${body} })()); } catch (e) { done({ error: String(e && e.message) }); }
     };
     requestAnimationFrame(take);`,
    args,
  );

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const pointerAt = async (app, css) => {
  const id = await element(app, css);
  await app.command('POST', '/actions', {
    actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', duration: 0, origin: { [ELEMENT]: id }, x: 0, y: 0 }] }],
  });
};
const pointerAway = async (app) => {
  await app.command('POST', '/actions', {
    actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', duration: 0, origin: 'viewport', x: 2, y: 2 }] }],
  });
  await app.command('DELETE', '/actions');
};
const press = async (app, key) => {
  await app.command('POST', '/actions', { actions: [{ type: 'key', id: 'keys', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }] });
  await app.command('DELETE', '/actions');
};
const clickAt = async (app, x, y) => {
  await app.command('POST', '/actions', {
    actions: [{
      type: 'pointer',
      id: 'mouse',
      parameters: { pointerType: 'mouse' },
      actions: [{ type: 'pointerMove', duration: 0, origin: 'viewport', x, y }, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }],
    }],
  });
  await app.command('DELETE', '/actions');
};
const ESCAPE = '\uE00C';
const ARROW_DOWN = '\uE015';

// The colours of a button with the pointer away and with the pointer on it; the pointer's own
// state is read back from :hover, so the second reading is taken while the button is hovered.
async function coloursUnderPointer(app, css) {
  const read = `const el = document.querySelector(arguments[0]); const s = getComputedStyle(el);
                return { hover: el.matches(':hover'), background: s.backgroundColor, color: s.color, text: el.textContent };`;
  await pointerAway(app);
  const away = await settled(app, read, [css]);
  await pointerAt(app, css);
  await waitFor(() => measure(app, 'return document.querySelector(arguments[0]).matches(":hover")', [css]), 10000);
  const on = await settled(app, read, [css]);
  await pointerAway(app);
  return { away, on };
}

async function buttonKeepsColours(app, css, problems) {
  const { away, on } = await coloursUnderPointer(app, css);
  if (!on.hover) problems.push(`${css}: the pointer did not reach it`);
  if (on.background !== away.background || on.color !== away.color) {
    problems.push(`${css} "${away.text}" under the pointer: ${on.color} on ${on.background}, was ${away.color} on ${away.background}`);
  }
}

const dialogOpen = (app, id) => measure(app, 'return document.getElementById(arguments[0]).open === true', [id]);
const focused = (app) => app.execute('return document.activeElement ? document.activeElement.id : null');

async function setWindow(app, width, height) {
  await app.command('POST', '/window/rect', { width, height });
  await waitFor(async () => {
    const size = await app.execute('return [innerWidth, innerHeight]');
    return size[0] === width && size[1] === height;
  }, 20000).catch(async () => assert.fail(`the page is ${await app.execute('return [innerWidth, innerHeight].join("x")')}, asked for ${width}x${height}`));
}

async function setTheme(app, theme) {
  for (let i = 0; i < 3; i += 1) {
    if ((await app.execute('return document.documentElement.dataset.themePreference')) === theme) break;
    await click(app, '#themeBtn');
  }
  assert.equal(await app.execute('return document.documentElement.dataset.theme'), theme);
}

const SIDEBAR = ['.brand', '#newChat', '.history-section', '.knowledge-section', '.space-section', '.sidebar-footer'];
const HEADER = ['#menuToggle', '#modelTrigger', '#strictBtn', '#sourceBtn', '#inspectorToggle', '#exportChat', '#themeBtn'];
const COMPOSER = ['#composer', '#attach', '#cmd', '#quickTools > *', '#openLibraryBtn', '#send'];

// Overlaps among the sidebar's sections, the header's controls and the composer's controls, and
// controls that stick out of their bar.
const LAYOUT = `
  const all = (list) => list.flatMap((css) => [...document.querySelectorAll(css)]).filter((el) => shownBox(el));
  const problems = [];
  const sidebar = document.getElementById('chatSidebar');
  const sections = all(arguments[0]);
  for (const pair of drawnOver(sections)) problems.push('sidebar: ' + pair + ' drawn over each other');
  for (const el of sections) if (!inside(shownBox(el), rect(sidebar.getBoundingClientRect()))) problems.push('sidebar: ' + name(el) + ' out of the sidebar');
  const header = document.querySelector('.header');
  const headerControls = all(arguments[1]);
  for (const pair of drawnOver(headerControls)) problems.push('header: ' + pair + ' drawn over each other');
  for (const el of headerControls) if (!inside(shownBox(el), rect(header.getBoundingClientRect()))) problems.push('header: ' + name(el) + ' out of the header');
  const box = document.getElementById('composerBox');
  const composerControls = all(arguments[2]);
  for (const pair of drawnOver(composerControls)) problems.push('composer: ' + pair + ' drawn over each other');
  for (const el of composerControls) if (!inside(shownBox(el), rect(box.getBoundingClientRect()))) problems.push('composer: ' + name(el) + ' out of the composer');
  return problems;`;

// The history list scrolls inside its section: there is more to see than it shows, and
// scrolling it brings the last conversation into its box while the sidebar stays where it is.
const HISTORY_SCROLLS = `
  const list = document.getElementById('historyList');
  const sidebar = document.getElementById('chatSidebar');
  const problems = [];
  const sidebarTop = sidebar.scrollTop;
  if (list.scrollHeight <= list.clientHeight) problems.push('history: the list shows all ' + list.children.length + ' rows at once (' + list.scrollHeight + ' px in ' + list.clientHeight + ' px): it does not scroll');
  list.scrollTop = list.scrollHeight;
  const items = list.querySelectorAll('.history-item');
  const last = items[items.length - 1];
  if (list.scrollTop === 0) problems.push('history: the list did not scroll');
  if (!inside(rect(last.getBoundingClientRect()), rect(list.getBoundingClientRect()))) problems.push('history: the last conversation is not in view after scrolling the list');
  if (sidebar.scrollTop !== sidebarTop) problems.push('history: the sidebar moved');
  list.scrollTop = 0;
  return problems;`;

// The streamed table: no word of a cell broken across lines; the table wider than the message
// column scrolls inside its wrapper and the wrapper stays in the message.
const TABLE_READS = `
  const problems = [];
  const wrapper = document.querySelector('#conversation .table-wrapper');
  if (!wrapper) return ['table: no table in the answer'];
  for (const cell of wrapper.querySelectorAll('th, td')) {
    const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (const m of node.data.matchAll(/\\S+/g)) {
        const range = document.createRange();
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
        if (tops.size > 1) problems.push('table: "' + m[0] + '" broken over ' + tops.size + ' lines');
      }
    }
  }
  if (!(wrapper.scrollWidth > wrapper.clientWidth)) problems.push('table: the wide table does not scroll in its wrapper (' + wrapper.scrollWidth + ' px in ' + wrapper.clientWidth + ' px)');
  if (!['auto', 'scroll'].includes(getComputedStyle(wrapper).overflowX)) problems.push('table: the wrapper does not scroll');
  const bubble = wrapper.closest('.bubble');
  if (!inside(rect(wrapper.getBoundingClientRect()), rect(bubble.getBoundingClientRect()))) problems.push('table: the wrapper sticks out of the message');
  return problems;`;

// The excerpt toggles show the one arrow of the answer's own caret.
const ONE_ARROW = `
  const problems = [];
  for (const summary of document.querySelectorAll('#conversation .trace-snippet summary')) {
    const s = getComputedStyle(summary);
    if (s.display === 'list-item' && s.listStyleType !== 'none') problems.push('excerpt: "' + summary.textContent + '" shows the marker ' + s.listStyleType + ' besides its own arrow');
    const marker = getComputedStyle(summary, '::-webkit-details-marker');
    if (marker && marker.display && marker.display !== 'none' && s.display !== 'list-item') problems.push('excerpt: "' + summary.textContent + '" shows the details marker besides its own arrow');
  }
  if (document.querySelectorAll('#conversation .trace-snippet summary').length === 0) problems.push('excerpt: none shown');
  return problems;`;

before(async () => {
  await waitFor(() => portIsFree(PORT), 60000, 200).catch(() => assert.fail(`port ${PORT} is taken: this test needs it free`));
  await writeFile(model, 'stand-in model\n');
  for (const folder of FOLDERS) await mkdir(path.join(work, 'cartelle', folder), { recursive: true });
  await mkdir(output, { recursive: true });
  for (const file of await readdir(output)) if (file.endsWith('.png')) await rm(path.join(output, file));
  console.log(`screenshots of the window: ${output}`);
});
after(() => rm(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));

describe('the window at its sizes and in both themes', () => {
  let server;
  let app;
  before(async () => {
    // The name the managed server is started with, as long as the header ever shows.
    server = await startStandIn({ model, port: PORT, alias: `velt-knowledge-${randomUUID()}`, control: { loadMs: 0, reply: REPLY, pieceDelayMs: 250 }, controlFile: path.join(work, 'control.json') });
    app = await startApp();
    const booted = () => waitFor(async () => (await app.execute("return document.getElementById('runtimeStatus').textContent")) === 'PRONTO');
    await booted();
    await app.execute(
      `localStorage.setItem('velt-chat-conversations-v1', arguments[0]);
       localStorage.setItem('velt-chat-knowledge-v1', arguments[1]);
       localStorage.setItem('velt-chat-theme', 'light');`,
      [JSON.stringify(conversations()), JSON.stringify(knowledge())],
    );
    await app.command('POST', '/url', { url: await app.command('GET', '/url') });
    await waitFor(async () => (await app.execute("return document.querySelectorAll('#historyList .history-item').length")) === 12);
    await booted();
    assert.equal(await app.execute("return document.querySelectorAll('#knowledgeList .knowledge-item').length"), 3);
  });
  after(async () => {
    await app?.stop();
    await server?.stop();
  });

  const states = [
    [1280, 800, 'light'],
    [1280, 800, 'dark'],
    [900, 640, 'light'],
    [900, 640, 'dark'],
  ];
  const shot = (label) => screenshot(app, path.join(output, `${label}.png`));

  test('while the answer with the wide table streams, the Stop button keeps its colours under the pointer', async () => {
    await type(app, '#composer', QUESTION);
    await click(app, '#send');
    await waitFor(async () => (await app.execute("return document.querySelectorAll('#conversation .table-wrapper tr').length")) === ROWS.length + 1);
    await waitFor(async () => (await app.execute("return document.getElementById('send').getAttribute('aria-label')")) === 'Interrompi generazione', 10000);
    const problems = [];
    for (const [width, height, theme] of states) {
      await setWindow(app, width, height);
      await setTheme(app, theme);
      assert.equal(await app.execute("return document.getElementById('send').textContent"), '■', 'still streaming');
      await buttonKeepsColours(app, '#send', problems);
      const composerTexts = await settled(app, 'return unreadable("#composerBox")');
      problems.push(...(composerTexts.error ? [composerTexts.error] : composerTexts));
      await shot(`${width}x${height}-${theme}-streaming`);
    }
    await click(app, '#send');
    await waitFor(async () => (await app.execute("return document.getElementById('send').textContent")) === '↑');
    assert.deepEqual(problems, []);
  });

  for (const [width, height, theme] of states) {
    test(`at ${width}x${height} in the ${theme} theme nothing is drawn over anything and every text reads`, async () => {
      await setWindow(app, width, height);
      await setTheme(app, theme);
      await pointerAway(app);
      const label = `${width}x${height}-${theme}`;
      const problems = [];
      const add = (list) => {
        if (list && list.error) problems.push(list.error);
        else problems.push(...list);
      };

      add(await settled(app, LAYOUT, [SIDEBAR, HEADER, COMPOSER]));
      add(await measure(app, HISTORY_SCROLLS));
      add(await settled(app, TABLE_READS));
      add(await measure(app, ONE_ARROW));
      // The header and the composer's toolbar keep their controls on one line.
      const lineCounts = await measure(app, "return ['selectedModel', 'exportChat'].map((id) => [id, lines(document.getElementById(id))])");
      for (const [id, count] of lineCounts) if (count !== 1) problems.push(`header: #${id} takes ${count} lines`);
      if (width >= 1280) {
        const rows = await measure(app, "return ['openLibraryBtn', 'send', 'attach'].map((id) => Math.round(document.getElementById(id).getBoundingClientRect().top))");
        if (new Set(rows).size !== 1) problems.push(`composer: the toolbar takes more than one row (tops ${rows.join(', ')})`);
      }
      await buttonKeepsColours(app, '#send', problems);
      add(await settled(app, 'return unreadable()'));
      await shot(`${label}-window`);

      // In a window of 1180 px or less the Inspector is a drawer: open, it leaves the composer and
      // the send button free and dims the conversation behind it; Escape closes it, and so does a
      // click beside it.
      if (width <= 1180) {
        const drawerOpen = () => measure(app, "return document.getElementById('chatInspector').classList.contains('is-open')");
        const DRAWER = `const drawer = rect(document.getElementById('chatInspector').getBoundingClientRect());
          return ['composerBox', 'send', 'composer'].filter((id) => overlaps(drawer, rect(document.getElementById(id).getBoundingClientRect())));`;
        await click(app, '#inspectorToggle');
        await waitFor(drawerOpen, 10000);
        for (const id of await settled(app, DRAWER)) problems.push(`Inspector: the open drawer covers #${id}`);
        const dimmed = await settled(app, "const b = document.getElementById('inspectorBackdrop'); return Boolean(b && shownBox(b));");
        if (!dimmed) problems.push('Inspector: no backdrop behind the open drawer');
        add(await settled(app, 'return unreadable("#chatInspector")'));
        await shot(`${label}-inspector`);
        await press(app, ESCAPE);
        if (await drawerOpen()) problems.push('Inspector: Escape left the drawer open');
        else {
          await click(app, '#inspectorToggle');
          await waitFor(drawerOpen, 10000);
          await clickAt(app, 300, 200);
          if (await drawerOpen()) problems.push('Inspector: a click beside the drawer left it open');
        }
        if (await drawerOpen()) await click(app, '#inspectorToggle');
      }

      // The model menu: the arrow keys go into it, Escape closes it and gives the focus back.
      await click(app, '#modelTrigger');
      await waitFor(() => measure(app, "return document.getElementById('modelMenu').classList.contains('open')"), 10000);
      add(await settled(app, 'return unreadable("#modelMenu")'));
      await shot(`${label}-model-menu`);
      await press(app, ARROW_DOWN);
      const inMenu = await measure(app, "return document.getElementById('modelMenu').contains(document.activeElement)");
      if (!inMenu) problems.push(`model menu: the down arrow left the focus on #${await focused(app)}`);
      await press(app, ESCAPE);
      const menuOpen = await measure(app, "return document.getElementById('modelMenu').classList.contains('open')");
      if (menuOpen) {
        problems.push('model menu: Escape left it open');
        await click(app, '#modelTrigger');
      } else if ((await focused(app)) !== 'modelTrigger') problems.push(`model menu: after Escape the focus is on #${await focused(app)}`);

      // The settings dialog opens with its title in view.
      await click(app, '#settingsBtn');
      await waitFor(async () => (await dialogOpen(app, 'settingsModal')) && (await focused(app)) === 'closeSettings', 10000);
      const title = await settled(
        app,
        `const t = rect(document.getElementById('settingsTitle').getBoundingClientRect());
         const d = rect(document.getElementById('settingsModal').getBoundingClientRect());
         const view = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
         return inside(t, view) && inside(t, d) ? null : 'settings: the title is at ' + Math.round(t.top) + '..' + Math.round(t.bottom) + ' px, the dialog at ' + Math.round(d.top) + '..' + Math.round(d.bottom) + ' px in a ' + innerHeight + ' px window';`,
      );
      if (title) problems.push(title);
      add(await settled(app, 'return unreadable("#settingsModal")'));
      await shot(`${label}-settings`);
      await click(app, '#closeSettings');
      await waitFor(async () => !(await dialogOpen(app, 'settingsModal')), 10000);

      // The knowledge dialog's main button keeps its colours under the pointer.
      await click(app, '#addKnowledgeBtn');
      await waitFor(() => dialogOpen(app, 'knowledgeModal'), 10000);
      await buttonKeepsColours(app, '#confirmKnowledge', problems);
      add(await settled(app, 'return unreadable("#knowledgeModal")'));
      await shot(`${label}-knowledge`);
      await click(app, '#cancelKnowledge');
      await waitFor(async () => !(await dialogOpen(app, 'knowledgeModal')), 10000);

      // The tools library: the stars, set and not set, read as icons.
      await click(app, '#openLibraryBtn');
      await waitFor(async () => (await dialogOpen(app, 'cmdLibraryModal')) && (await app.execute("return document.querySelectorAll('#libraryContent .fav-btn').length")) > 0, 10000);
      const stars = await settled(app, "return [...document.querySelectorAll('#libraryContent .fav-btn')].map((b) => b.classList.contains('is-fav'))");
      assert.ok(stars.includes(true) && stars.includes(false), 'the library shows set and unset stars');
      add(await settled(app, 'return unreadable("#cmdLibraryModal")'));
      await shot(`${label}-library`);
      await click(app, '#closeLibraryBtn');
      await waitFor(async () => !(await dialogOpen(app, 'cmdLibraryModal')), 10000);

      assert.deepEqual(problems, []);
    });
  }
});
