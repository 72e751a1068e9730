// The plain form of the knowledge folder scan, for the tests: depth first, in each folder's
// listing order, one listing, join, binding, import or read at a time, awaited in turn. The page's
// scan must give exactly what this gives.
import { extensionOf, isDocxName, messageOf, relativePathOf } from '../../frontend/src/bridge/scan.js';

const TEXT_EXTENSIONS = new Set(['txt', 'md', 'markdown']);

export async function referenceScan(shell, root, { recursive = true, signal, sourceId } = {}) {
  const files = [];
  const errors = [];
  let bound = false;

  async function take(entry, path, docx) {
    if (docx && !bound) {
      await shell.core.invoke('bind_knowledge_source_folder', { sourceId, folderPath: root });
      bound = true;
    }
    const reply = docx ? await shell.core.invoke('import_docx_for_knowledge', { path, sourceId }) : null;
    signal?.throwIfAborted();
    const base = { path, relativePath: relativePathOf(path, root, entry.name), name: entry.name };
    if (!docx) return { ...base, text: await shell.fs.readTextFile(path) };
    const { text, documentId, originalPath, cachedTextPath, originalSha256, cacheHit } = reply;
    return { ...base, text, documentId, originalPath, cachedTextPath, originalSha256, cacheHit };
  }

  async function visit(folder) {
    signal?.throwIfAborted();
    for (const entry of await shell.fs.readDir(folder)) {
      signal?.throwIfAborted();
      const path = await shell.path.join(folder, entry.name);
      if (entry.isSymlink) continue;
      if (entry.isDirectory) {
        if (recursive) await visit(path);
        continue;
      }
      const docx = isDocxName(entry.name);
      if (!entry.isFile || !(TEXT_EXTENSIONS.has(extensionOf(entry.name)) || (docx && Boolean(sourceId)))) continue;
      try {
        files.push(await take(entry, path, docx));
      } catch (error) {
        signal?.throwIfAborted();
        errors.push(docx ? { name: entry.name, format: 'DOCX', message: messageOf(error) } : { name: entry.name, message: messageOf(error) });
      }
    }
  }

  await visit(root);
  return { files, errors };
}
