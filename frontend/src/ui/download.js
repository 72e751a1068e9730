// Hands a generated file to the web view as a download.
export function createDownload(doc = globalThis.document, url = globalThis.URL) {
  return function download(name, text, type) {
    const href = url.createObjectURL(new Blob([text], { type }));
    const link = doc.createElement('a');
    link.href = href;
    link.download = name;
    link.hidden = true;
    doc.body.append(link);
    link.click();
    link.remove();
    // The web view reads the blob after the click returns; it is released a while later.
    setTimeout(() => url.revokeObjectURL(href), 60_000);
  };
}
