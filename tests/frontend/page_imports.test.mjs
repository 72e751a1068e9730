// The page's module graph: no module imports itself back through any chain of imports, and the
// page shell (boot.js) imports no feature's folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('../../frontend/src/', import.meta.url));
const FEATURE_FOLDERS = ['chat', 'composer', 'context', 'conversation', 'diagnostics', 'knowledge', 'models', 'retrieval', 'runtime'];
const SPECIFIER = /^\s*(?:import|export)\s[^'"]*?from\s*['"](\.[^'"]+)['"]/gm;

function sources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return sources(full);
    return entry.name.endsWith('.js') ? [full] : [];
  });
}

// Each module (relative to src/) with the modules it imports.
function importGraph() {
  const graph = new Map();
  for (const file of sources(root)) {
    const text = readFileSync(file, 'utf8');
    const imports = [...text.matchAll(SPECIFIER)].map((m) => path.relative(root, path.resolve(path.dirname(file), m[1])));
    graph.set(path.relative(root, file), imports);
  }
  return graph;
}

function cycles(graph) {
  const found = [];
  const state = new Map();
  const visit = (node, trail) => {
    if (state.get(node) === 'done') return;
    if (state.get(node) === 'open') {
      found.push([...trail.slice(trail.indexOf(node)), node].join(' -> '));
      return;
    }
    state.set(node, 'open');
    for (const next of graph.get(node) ?? []) visit(next, [...trail, node]);
    state.set(node, 'done');
  };
  for (const node of graph.keys()) visit(node, []);
  return found;
}

test('the page has no import cycle, and every relative import names a module of the page', () => {
  const graph = importGraph();
  assert.ok(graph.has('app.js') && graph.has('boot.js'));
  const unknown = [...graph.entries()].flatMap(([from, imports]) => imports.filter((to) => !graph.has(to)).map((to) => `${from} -> ${to}`));
  assert.deepEqual(unknown, []);
  assert.deepEqual(cycles(graph), []);
  // The finder itself: a two-module loop is reported.
  assert.deepEqual(cycles(new Map([['a.js', ['b.js']], ['b.js', ['a.js']]])), ['a.js -> b.js -> a.js']);
});

test('the page shell imports no feature folder', () => {
  const imports = importGraph().get('boot.js');
  const features = imports.filter((to) => FEATURE_FOLDERS.includes(to.split(path.sep)[0]));
  assert.deepEqual(features, []);
  assert.ok(imports.includes('state.js'), 'the shell\'s own imports are read');
});
