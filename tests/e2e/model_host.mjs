// The model host of the end-to-end tests: a loopback HTTPS server on 18443 (the test build's model
// address) whose certificate authority is made for the run by the openssl tool, so that only the
// application started with --automation and VELT_TEST_DOWNLOAD_CA_FILE trusts it.
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:https';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { modelFileName } from './stand_in.mjs';

export const DOWNLOAD_PORT = 18443;
export const MODEL_PATH = `/${modelFileName}`;

// A certificate authority and a leaf for 127.0.0.1, written into `dir`.
function makeCertificates(dir) {
  const openssl = (...args) => execFileSync('openssl', args, { stdio: 'ignore' });
  const file = (name) => path.join(dir, name);
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2', '-subj', '/CN=Velt Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign', '-keyout', file('ca.key'), '-out', file('ca.pem'));
  openssl('req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=localhost', '-keyout', file('server.key'), '-out', file('server.csr'));
  execFileSync('sh', ['-c', `printf '%s\\n' 'basicConstraints=CA:FALSE' 'keyUsage=critical,digitalSignature' 'extendedKeyUsage=serverAuth' 'subjectAltName=DNS:localhost,IP:127.0.0.1' > '${file('server.ext')}'`]);
  openssl('x509', '-req', '-days', '2', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'), '-CAcreateserial',
    '-extfile', file('server.ext'), '-out', file('server.pem'));
  return { ca: file('ca.pem'), cert: file('server.pem'), key: file('server.key') };
}

// Serves the model file at MODEL_PATH. `serve` is read at every request, so a test may change it
// between downloads: `body` sent in `pieces` with a pause of `pauseMs` before each, or with `drip`
// an announced length of 1,000,000 bytes that never arrives, a byte at a time. Every requested
// path is appended to `downloads`. Resolves to { ca, downloads, close }.
export async function startModelHost(dir, serve) {
  const certs = makeCertificates(dir);
  const [key, cert] = await Promise.all([readFile(certs.key), readFile(certs.cert)]);
  const downloads = [];
  const host = createServer({ key, cert }, (req, res) => {
    downloads.push(req.url);
    if (req.url !== MODEL_PATH) {
      res.writeHead(404).end();
      return;
    }
    let closed = false;
    res.on('close', () => (closed = true));
    const pause = () => new Promise((resolve) => setTimeout(resolve, serve.pauseMs));
    (async () => {
      if (serve.drip) {
        res.writeHead(200, { 'content-length': '1000000', 'content-type': 'application/octet-stream' });
        while (!closed) {
          res.write('x');
          await pause();
        }
        return;
      }
      const bytes = Buffer.from(serve.body);
      res.writeHead(200, { 'content-length': String(bytes.length), 'content-type': 'application/octet-stream' });
      const size = Math.ceil(bytes.length / serve.pieces);
      for (let at = 0; at < bytes.length && !closed; at += size) {
        await pause();
        res.write(bytes.subarray(at, at + size));
      }
      res.end();
    })();
  });
  await new Promise((resolve, reject) => {
    host.once('error', reject);
    host.listen(DOWNLOAD_PORT, '127.0.0.1', resolve);
  });
  return { ca: certs.ca, downloads, close: () => new Promise((resolve) => host.close(resolve)) };
}
