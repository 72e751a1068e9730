// Builds the page into ../dist: index.html, one stylesheet and the scripts under /assets/ with
// content-hashed names. The stylesheet is styles.css with the feature stylesheets it imports
// inlined in their order. The application script and each page module of the shell
// (src/shell/*.js) are entry points of their own; shared code is split into hashed chunks.
import { build } from 'esbuild';
import { createHash } from 'node:crypto';
import { mkdir, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.resolve(here, '..', 'dist');
const assets = path.join(dist, 'assets');

async function shellModules() {
  const dir = path.join(here, 'src', 'shell');
  const names = await readdir(dir).catch(() => []);
  return names.filter((n) => n.endsWith('.js')).sort().map((n) => path.join(dir, n));
}

function hashed(name, bytes) {
  const digest = createHash('sha256').update(bytes).digest('hex').slice(0, 10);
  const ext = path.extname(name);
  return `${path.basename(name, ext)}-${digest}${ext}`;
}

async function main() {
  await rm(dist, { recursive: true, force: true });
  await mkdir(assets, { recursive: true });

  const entryPoints = [path.join(here, 'src', 'app.js'), ...(await shellModules())];
  const result = await build({
    entryPoints,
    bundle: true,
    splitting: true,
    format: 'esm',
    target: 'es2022',
    minify: true,
    legalComments: 'none',
    outdir: assets,
    entryNames: '[name]-[hash]',
    chunkNames: 'chunk-[hash]',
    metafile: true,
    logLevel: 'warning',
  });

  const outputs = result.metafile.outputs;
  let appScript = null;
  for (const [out, meta] of Object.entries(outputs)) {
    if (out.endsWith('.js') && meta.entryPoint && meta.entryPoint.endsWith('src/app.js')) appScript = out;
  }
  if (!appScript) throw new Error('the application script was not built');
  // The shell's page modules and the chunks they or the application script import statically are
  // fetched beside the application script (modulepreload fetches and compiles, it does not run
  // them): the boot imports them, and their requests no longer wait for the script that imports
  // them. Each still runs when first imported. A chunk that only a dynamic import reaches (the
  // answer renderer) is fetched when first imported.
  const started = new Set();
  const entries = new Set(entryPoints.map((file) => path.relative(process.cwd(), file)));
  const pending = Object.entries(outputs).filter(([, meta]) => entries.has(meta.entryPoint)).map(([out]) => out);
  while (pending.length > 0) {
    const out = pending.pop();
    if (started.has(out)) continue;
    started.add(out);
    for (const imported of outputs[out].imports) if (imported.kind === 'import-statement') pending.push(imported.path);
  }
  started.delete(appScript);
  const preloads = [...started].map((out) => path.basename(out)).sort().map((name) => `<link rel="modulepreload" href="/assets/${name}" />`);
  appScript = path.basename(appScript);

  const styles = await build({
    entryPoints: [path.join(here, 'styles.css')],
    bundle: true,
    write: false,
    outfile: path.join(assets, 'styles.css'),
    logLevel: 'warning',
  });
  const css = styles.outputFiles[0].contents;
  const cssName = hashed('styles.css', css);
  await writeFile(path.join(assets, cssName), css);

  let html = await readFile(path.join(here, 'index.html'), 'utf8');
  const scriptTag = /<script type="module" src="\.\/src\/app\.js"><\/script>/;
  const styleTag = /<link rel="stylesheet" href="\.\/styles\.css" \/>/;
  if (!scriptTag.test(html) || !styleTag.test(html)) throw new Error('index.html lacks the script or stylesheet tag');
  html = html
    .replace(scriptTag, [`<script type="module" src="/assets/${appScript}"></script>`, ...preloads].join('\n    '))
    .replace(styleTag, `<link rel="stylesheet" href="/assets/${cssName}" />`);
  await writeFile(path.join(dist, 'index.html'), html);
}

main().catch((error) => {
  console.error(`build failed: ${error.message}`);
  process.exit(1);
});
