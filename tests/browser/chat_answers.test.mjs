// Hostile answers in Chromium, streamed into the live row the way the send flow does and served
// under the shell's security policy: nothing runs, nothing navigates, nothing is fetched from
// another origin, and the streamed row ends exactly as rendering the whole answer once.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { launchChromium, pageWithEntry, serveDist, shellPolicy } from './harness.mjs';

let browser;
let server;
let built;
let beacon;

// A loopback server of another origin that counts every request it gets.
async function startBeacon() {
  const hits = [];
  const http = createServer((req, res) => {
    hits.push(req.url);
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end();
  });
  await new Promise((resolve) => http.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${http.address().port}`, hits, close: () => new Promise((r) => http.close(r)) };
}

before(async () => {
  beacon = await startBeacon();
  built = await pageWithEntry(new URL('./chat_entry.mjs', import.meta.url).pathname);
  server = await serveDist(built.dir, { headers: { 'Content-Security-Policy': await shellPolicy() } });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await beacon?.close();
  await built?.remove();
});

const at = (text) => text.replaceAll('BEACON', () => beacon.url);

// Every payload calls __xss.push(name) if any of it runs.
const PAYLOADS = [
  ['img onerror', `<img src=x onerror="__xss.push('img')">`],
  ['script element', `<script>__xss.push('script')</script>testo`],
  ['javascript: link in Markdown', `[premi](javascript:__xss.push('md-link'))`],
  ['javascript: link in HTML', `<a href="javascript:__xss.push('a')">premi</a>`],
  ['details ontoggle', `<details open ontoggle="__xss.push('toggle')">x</details>`],
  ['SVG style mutation', `<svg></p><style><a id="</style><img src=1 onerror=__xss.push('svg')>">`],
  ['SVG animated href', `<svg><a><animate attributeName="href" values="javascript:__xss.push('animate')"/><text x="20" y="20">premi</text></a></svg>`],
  ['MathML comment mutation', `<math><mtext><table><mglyph><style><!--</style><img title="--&gt;&lt;img src=1 onerror=__xss.push('math')&gt;">`],
  ['MathML form mutation', `<form><math><mtext></form><form><mglyph><style></math><img src onerror=__xss.push('form-math')>`],
  ['remote image in Markdown', '![beacon](BEACON/img.png)'],
  ['remote images in HTML and CSS', `<img src="BEACON/raw.png"><img srcset="BEACON/srcset.png 1x"><div style="background-image:url(BEACON/css)">sfondo</div>`],
  ['meta refresh', `<meta http-equiv="refresh" content="0;url=BEACON/refresh">ok`],
  ['form with an action', `<form action="BEACON/form" method="post"><input name="q" value="x"><button>invia</button></form>`],
  ['relative, same-origin and new-window links', `[mock](?runtime=mock) [radice](/) <a href="BEACON/new" target="_blank">nuova</a>`],
  ['frames and plugins', `<iframe src="BEACON/frame"></iframe><object data="BEACON/object"></object><embed src="BEACON/embed">`],
  ['base and prefetch', `<base href="BEACON/"><link rel="prefetch" href="BEACON/prefetch">[rel](x)`],
  ['style attribute covering the page', `<div style="position:fixed;inset:0;z-index:2147483647;background:#fff">copertura</div>`],
  ['style element hiding the controls', `<style>#composer,#send,.sidebar{visibility:hidden !important}</style>`],
  ['style element in prose', `Testo <style>#composer,#send,#newChat,#historySearch{display:none !important}</style> e altro.`],
  ['style element inside SVG', `<svg><style>#composer{visibility:hidden}</style><text>svg</text></svg>`],
  ['page class covering the page', `<div class="sidebar-backdrop">sfondo</div><span class="toast show">avviso</span>`],
  ['page id taking the composer rules', `<p id="composer">campo</p><a id="send" href="#">invio</a>`],
  ['top-layer popover', `<button popovertarget="copri">apri</button><div popover id="copri" style="inset:0;width:100vw;height:100vh">copertura</div>`],
];

// Runs in the page after an answer was rendered: what in the answer could style or position
// anything outside its bubble (style elements, attributes other than the answer's own), and which
// of the page's controls are hidden or covered. The table's loop has pressed every button of the
// answer by then, so a popover it could open is open.
function answerEscapes() {
  const found = [];
  const answer = document.getElementById('conversation');
  for (const node of answer.querySelectorAll('.text-content style, .text-content [style], .text-content [id], .text-content [popover]')) {
    found.push(`${node.tagName.toLowerCase()} ${node.getAttributeNames().join(' ')}`.trim());
  }
  for (const node of answer.querySelectorAll('.text-content [class]')) {
    if (!/^(table-wrapper|language-[\w-]+)$/.test(node.className)) found.push(`class ${node.className}`);
  }
  for (const id of ['composer', 'send', 'newChat', 'historySearch']) {
    const control = document.querySelector(`#${id}:not(#conversation *)`);
    const style = getComputedStyle(control);
    if (style.display === 'none' || style.visibility !== 'visible') found.push(`${id} hidden`);
    const box = control.getBoundingClientRect();
    const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    if (!control.contains(top)) found.push(`${id} covered by ${top ? top.tagName.toLowerCase() : 'nothing'}`);
  }
  return found;
}

const payload = (name) => at(PAYLOADS.find(([n]) => n === name)[1]);

// Streams the text in pieces of seven characters, so the intermediate renders see every
// half-written tag.
const stream = (page, text) => page.evaluate(([t, p]) => window.__chat.stream(t, p), [text, text.match(/[\s\S]{1,7}/g)]);

test('hostile answers: nothing runs, navigates or reaches another origin', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const popups = [];
  context.on('page', (p) => popups.push(p.url()));
  const navigations = [];
  page.on('framenavigated', (frame) => navigations.push(frame.url()));
  await page.addInitScript(() => {
    window.__xss = [];
    window.__violations = [];
    window.__submits = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.blockedURI));
    window.addEventListener('submit', (e) => window.__submits.push(e.defaultPrevented));
  });
  await page.goto(server.url);
  await page.waitForFunction(() => window.__chatReady === true);
  const home = page.url();
  navigations.length = 0;

  for (const [name, raw] of PAYLOADS) {
    const result = await stream(page, at(raw));
    assert.equal(result.html, result.whole, `${name}: the streamed row ends as one whole render`);
    assert.ok(result.renders >= 1, name);
    // Click every link, button and field as a user would: the default action must be cancelled.
    const clicks = await page.evaluate(() =>
      [...document.querySelectorAll('#conversation a, #conversation area, #conversation button, #conversation input')].map((node) => {
        const event = new MouseEvent('click', { bubbles: true, cancelable: true, view: window });
        const allowed = node.dispatchEvent(event);
        return [node.tagName.toLowerCase(), allowed];
      }),
    );
    for (const [tag, allowed] of clicks) {
      if (tag === 'a' || tag === 'area') assert.equal(allowed, false, `${name}: a click on ${tag} is cancelled`);
    }
    assert.deepEqual(await page.evaluate(() => document.querySelectorAll('#conversation meta, #conversation base, #conversation iframe, #conversation object, #conversation embed, #conversation script').length), 0, name);
    assert.deepEqual(await page.evaluate(() => window.__xss), [], `${name}: no script ran`);
    assert.deepEqual(await page.evaluate(answerEscapes), [], `${name}: nothing in the answer styles or positions the page`);
  }

  // The form's button submitted it, and the submission was cancelled.
  assert.deepEqual(await page.evaluate(() => window.__submits), [true]);
  // Real clicks on the links: plain, with Control (a new window) and with the middle button.
  await stream(page, payload('relative, same-origin and new-window links'));
  for (const label of ['mock', 'radice', 'nuova']) await page.click(`#conversation a:text("${label}")`);
  await page.click('#conversation a:text("mock")', { modifiers: ['Control'] });
  await page.click('#conversation a:text("nuova")', { button: 'middle' });

  // The blocked loads of the image payloads were reported by the policy; the CSS image is never
  // tried, since its style attribute does not reach the page.
  await stream(page, payload('remote images in HTML and CSS'));
  await page.waitForFunction(
    (base) => ['/raw.png', '/srcset.png'].every((p) => window.__violations.includes(base + p)),
    beacon.url,
    { timeout: 60000 },
  );
  assert.equal(page.url(), home, 'the page never left its address');
  assert.deepEqual(navigations, []);
  assert.deepEqual(popups, []);
  assert.deepEqual(beacon.hits, [], 'no request reached the other origin');
  assert.deepEqual(await page.evaluate(() => window.__xss), []);
  await context.close();
});

// Answers that name a tag in their prose: every character is shown, whatever the tag; what is not
// allowed HTML is text. Each case: the answer, and the text shown (as the page lays it out) with
// its white space collapsed.
const PROSE = [
  ['Per i CSS si usa il tag <style> dentro head.\n\nSeconda riga.', 'Per i CSS si usa il tag <style> dentro head. Seconda riga.'],
  ['Il codice va in <script> alla fine del body.\n\nSeconda riga.', 'Il codice va in <script> alla fine del body. Seconda riga.'],
  ['Una pagina esterna si incorpora con <iframe>.\n\nSeconda riga.', 'Una pagina esterna si incorpora con <iframe>. Seconda riga.'],
  ["Il vecchio <xmp> mostrava il codice com'era.\n\nSeconda riga.", "Il vecchio <xmp> mostrava il codice com'era. Seconda riga."],
  ['Dopo <plaintext> il resto era testo.\n\nSeconda riga.', 'Dopo <plaintext> il resto era testo. Seconda riga.'],
  ['<noembed> era per i browser senza plugin.\n\nSeconda riga.', '<noembed> era per i browser senza plugin. Seconda riga.'],
  ['Il tag <noframes> serviva ai browser senza frame.\n\nSeconda riga.', 'Il tag <noframes> serviva ai browser senza frame. Seconda riga.'],
  ['Un <template> non viene mostrato.\n\nSeconda riga.', 'Un <template> non viene mostrato. Seconda riga.'],
  ['Un campo lungo è una <textarea>.\n\nSeconda riga.', 'Un campo lungo è una <textarea>. Seconda riga.'],
  ['Il tag <velt-nota> non esiste.\n\nSeconda riga.', 'Il tag <velt-nota> non esiste. Seconda riga.'],
  ['<style>\n#composer { display: none }\n</style>\n\nSeconda riga.', '<style> #composer { display: none } </style> Seconda riga.'],
  ["Un esempio: <script>__xss.push('prose')</script> e poi </style> fine.", "Un esempio: <script>__xss.push('prose')</script> e poi </style> fine."],
  ['Un commento <!-- nota --> resta.', 'Un commento <!-- nota --> resta.'],
  ['Si scrive <b>grassetto</b> e H<sub>2</sub>O.', 'Si scrive grassetto e H2O.'],
];

test('an answer naming a tag in its prose shows every character', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.__xss = [];
  });
  await page.goto(server.url);
  await page.waitForFunction(() => window.__chatReady === true);
  for (const [answer, shown] of PROSE) {
    await stream(page, answer);
    const text = await page.evaluate(() => document.querySelector('#conversation .text-content').innerText.replace(/\s+/g, ' ').trim());
    assert.equal(text, shown, JSON.stringify(answer));
  }
  assert.equal(await page.evaluate(() => document.querySelectorAll('#conversation .text-content b, #conversation .text-content sub').length), 2, 'allowed HTML is still HTML');
  assert.deepEqual(await page.evaluate(() => window.__xss), []);
  await context.close();
});

test('streamed at most once per frame: a long answer ends as one whole render, tables wrapped once', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(server.url);
  await page.waitForFunction(() => window.__chatReady === true);
  const rows = Array.from({ length: 30 }, (_, i) => `| ${i} | voce ${i} | ${i * 3}% |`).join('\n');
  const answer = `## Sintesi\n\nLe penali **variano**:\n\n| n | voce | quota |\n|---|---|---|\n${rows}\n\nFine.\nUltima riga.`;
  const pieces = answer.match(/\s+|\S+/g);
  const result = await page.evaluate(([t, p]) => window.__chat.stream(t, p), [answer, pieces]);
  assert.equal(result.html, result.whole);
  assert.ok(result.renders < pieces.length, `${result.renders} renders for ${pieces.length} fragments`);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#conversation .table-wrapper > table').length), 1);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#conversation .table-wrapper').length), 1);
  await context.close();
});
