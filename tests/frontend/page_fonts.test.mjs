// The page's text font is a face the machine has: the first family of the base stack resolves to
// itself through fontconfig, as the web view resolves it. A stack whose first family is missing
// has every family after it looked up as well before the first layout, on every start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

const baseCss = readFileSync(new URL('../../frontend/src/ui/base.css', import.meta.url), 'utf8');

function fontStack(css) {
  const declared = /--font:\s*([^;]+);/.exec(css);
  assert.ok(declared, 'base.css declares --font');
  return declared[1].split(',').map((family) => family.trim().replace(/^"|"$/g, ''));
}

test('the first family of the page font stack is installed', () => {
  const stack = fontStack(baseCss);
  assert.equal(stack[0], 'Inter');
  const matched = execFileSync('fc-match', ['--format=%{family}', stack[0]], { encoding: 'utf8' });
  assert.ok(matched.split(',').includes(stack[0]), `fontconfig gives "${matched}" for ${stack[0]}`);
});
