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
