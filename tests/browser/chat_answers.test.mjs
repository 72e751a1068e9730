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
];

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
  }

  // The form's button submitted it, and the submission was cancelled.
  assert.deepEqual(await page.evaluate(() => window.__submits), [true]);
  // Real clicks on the links: plain, with Control (a new window) and with the middle button.
  await stream(page, payload('relative, same-origin and new-window links'));
  for (const label of ['mock', 'radice', 'nuova']) await page.click(`#conversation a:text("${label}")`);
  await page.click('#conversation a:text("mock")', { modifiers: ['Control'] });
  await page.click('#conversation a:text("nuova")', { button: 'middle' });

  // The blocked loads of the image payloads were reported by the policy.
  await stream(page, payload('remote images in HTML and CSS'));
  await page.waitForFunction(
    (base) => ['/raw.png', '/srcset.png', '/css'].every((p) => window.__violations.includes(base + p)),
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
