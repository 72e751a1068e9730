// The folder scan behind NativeBridge.readKnowledgeFiles: depth first, in each folder's listing
// order, strictly sequential (one listing, join, binding, import or read at a time).
//
// `shell` is the loaded page-interface set ({ core, path, fs }). Listing failures end the scan;
// per-file failures become read-error entries; an abort ends the scan with the abort error.

const TEXT_EXTENSIONS = new Set(['txt', 'md', 'markdown']);

export function extensionOf(name) {
  const lower = name.toLowerCase();
  const dot = lower.lastIndexOf('.');
  return dot === -1 ? lower : lower.slice(dot + 1);
}

export function isDocxName(name) {
  return name.toLowerCase().endsWith('.docx');
}

export function relativePathOf(path, root, name) {
  if (!path.startsWith(root)) return name;
  return path.slice(root.length).replace(/^[\\/]+/, '');
}

export function messageOf(error) {
  if (error !== null && typeof error === 'object' && typeof error.message === 'string') return error.message;
  return String(error);
}

export async function scanFolder(shell, root, { recursive = true, signal, sourceId } = {}) {
  const files = [];
  const errors = [];
  let bound = false;

  async function takeEntry(entry, path, docx) {
    if (docx && !bound) {
      await shell.core.invoke('bind_knowledge_source_folder', { sourceId, folderPath: root });
      bound = true;
    }
    const reply = docx ? await shell.core.invoke('import_docx_for_knowledge', { path, sourceId }) : null;
    signal?.throwIfAborted();
    const base = { path, relativePath: relativePathOf(path, root, entry.name), name: entry.name };
    if (!docx) return { ...base, text: await shell.fs.readTextFile(path) };
    return {
      ...base,
      text: reply.text,
      documentId: reply.documentId,
      originalPath: reply.originalPath,
      cachedTextPath: reply.cachedTextPath,
      originalSha256: reply.originalSha256,
      cacheHit: reply.cacheHit,
    };
  }

  async function visit(folder) {
    signal?.throwIfAborted();
    const entries = await shell.fs.readDir(folder);
    for (const entry of entries) {
      signal?.throwIfAborted();
      const path = await shell.path.join(folder, entry.name);
      if (entry.isSymlink) continue;
      if (entry.isDirectory) {
        if (recursive) await visit(path);
        continue;
      }
      const docx = isDocxName(entry.name);
      const taken = entry.isFile && (TEXT_EXTENSIONS.has(extensionOf(entry.name)) || (docx && Boolean(sourceId)));
      if (!taken) continue;
      try {
        files.push(await takeEntry(entry, path, docx));
      } catch (error) {
        signal?.throwIfAborted();
        errors.push(docx ? { name: entry.name, format: 'DOCX', message: messageOf(error) } : { name: entry.name, message: messageOf(error) });
      }
    }
  }

  await visit(root);
  return { files, errors };
}
