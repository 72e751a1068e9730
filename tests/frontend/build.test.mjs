// The page build writes dist/ as the native asset table expects it: index.html, one stylesheet and
// the scripts under /assets/ with content-hashed names that index.html refers to.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'dist');

test('dist holds index.html, one stylesheet and hashed scripts that index.html names', async () => {
  const top = await readdir(dist);
  assert.ok(top.includes('index.html'));
  const assets = await readdir(path.join(dist, 'assets'));
  const styles = assets.filter((n) => n.endsWith('.css'));
  const scripts = assets.filter((n) => n.endsWith('.js'));
  assert.equal(styles.length, 1);
  assert.ok(scripts.length >= 1);
  for (const name of [...styles, ...scripts]) assert.match(name, /^[\w.]+-[A-Za-z0-9]{8,}\.(js|css)$/);

  const html = await readFile(path.join(dist, 'index.html'), 'utf8');
  assert.ok(html.includes(`href="/assets/${styles[0]}"`));
  const app = scripts.find((n) => n.startsWith('app-'));
  assert.ok(app, 'the application script is built');
  assert.ok(html.includes(`<script type="module" src="/assets/${app}"></script>`));
  assert.ok(!html.includes('./src/'), 'no source path is left in the built page');
});

// The scripts the page runs before its first screen: the application script, what index.html
// preloads, and every module those import statically.
async function startScripts(html) {
  const named = [...html.matchAll(/(?:src|href)="\/assets\/([\w.-]+\.js)"/g)].map((m) => m[1]);
  const seen = new Map();
  const pending = [...named];
  while (pending.length > 0) {
    const name = pending.pop();
    if (seen.has(name)) continue;
    const text = await readFile(path.join(dist, 'assets', name), 'utf8');
    seen.set(name, text);
    for (const m of text.matchAll(/(?:^|[;}\s])(?:import|export)\s*(?:[\w${},*\s]+from\s*)?["']\.\/([\w.-]+\.js)["']/g)) pending.push(m[1]);
  }
  return seen;
}

test('the Markdown renderer and the sanitiser are built in, and the page fetches them only when an answer is drawn', async () => {
  const html = await readFile(path.join(dist, 'index.html'), 'utf8');
  const atStart = await startScripts(html);
  assert.ok([...atStart.keys()].some((n) => n.startsWith('app-')));
  const renderer = 'marked(): input parameter is undefined or null';
  const sanitiser = 'ALLOWED_URI_REGEXP';
  for (const [name, text] of atStart) {
    assert.ok(!text.includes(renderer), `${name} holds the Markdown renderer`);
    assert.ok(!text.includes(sanitiser), `${name} holds the sanitiser`);
  }
  const scripts = (await readdir(path.join(dist, 'assets'))).filter((n) => n.endsWith('.js'));
  const texts = await Promise.all(scripts.map((n) => readFile(path.join(dist, 'assets', n), 'utf8')));
  assert.ok(texts.some((t) => t.includes(renderer) && t.includes(sanitiser)), 'one script holds both');
});
