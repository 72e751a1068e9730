// Helpers for the end-to-end tests that use the stand-in `llama-server` (built beside the test
// executables): where it lives, starting it on a port of our choice, and reading from /proc what
// the kernel knows about a process and its TCP connections.
import { spawn } from 'node:child_process';
import { get } from 'node:http';
import { readFile, readdir, readlink, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitFor } from './harness.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// The folder holding the stand-in `llama-server`.
export const standInDir = process.env.VELT_TEST_BINARY_DIR || path.join(repo, 'build', 'debug', 'tests');
export const standInBinary = path.join(standInDir, 'llama-server');

// The bytes of the model file whose SHA-256 the test build is configured with
// (-DVELT_MODEL_SHA256=$(printf 'velt e2e model\n' | sha256sum | cut -d' ' -f1)).
export const modelBytes = 'velt e2e model\n';
export const modelFileName = 'Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf';

// Whether something may bind 127.0.0.1:port right now.
export function portIsFree(port) {
  return new Promise((resolve) => {
    const server = createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

// The state letter and start time (clock ticks since boot) of a live process, or null when there
// is no such process. The start time tells a pid used again apart from the one we saw.
export async function processInfo(pid) {
  let stat;
  try {
    stat = await readFile(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return null;
  }
  // "pid (comm) S ppid ..." where comm may hold spaces and parentheses.
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return { state: fields[0], ppid: Number(fields[1]), startTime: fields[19] };
}

// True while the process seen as `info` still runs (a zombie has ended: it only waits to be reaped).
export async function stillRunning(pid, info) {
  const now = await processInfo(pid);
  return now !== null && now.startTime === info.startTime && now.state !== 'Z';
}

// The live processes whose parent is `pid`, as { pid, info } (zombies left out).
export async function childrenOf(pid) {
  const out = [];
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const info = await processInfo(name);
    if (info && info.ppid === pid && info.state !== 'Z') out.push({ pid: Number(name), info });
  }
  return out;
}

export async function commandLine(pid) {
  const raw = await readFile(`/proc/${pid}/cmdline`, 'utf8');
  return raw.split('\0').filter((part, i, all) => i < all.length - 1 || part !== '');
}

// The server's side of the TCP connections accepted on 127.0.0.1:port, as state names; closed
// sockets and TIME_WAIT (nobody's descriptor any more) are left out.
const TCP_STATES = {
  '01': 'ESTABLISHED', '02': 'SYN_SENT', '03': 'SYN_RECV', '04': 'FIN_WAIT1', '05': 'FIN_WAIT2',
  '06': 'TIME_WAIT', '07': 'CLOSE', '08': 'CLOSE_WAIT', '09': 'LAST_ACK', '0A': 'LISTEN', '0B': 'CLOSING',
};
export async function acceptedConnections(port) {
  const table = await readFile('/proc/net/tcp', 'utf8');
  const local = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  const out = [];
  for (const line of table.split('\n').slice(1)) {
    const cols = line.trim().split(/\s+/);
    if (cols.length < 4 || cols[1] !== local) continue;
    const state = TCP_STATES[cols[3]] || cols[3];
    if (state === 'LISTEN' || state === 'TIME_WAIT' || state === 'CLOSE') continue;
    out.push(state);
  }
  return out;
}

// How many sockets a process holds open.
export async function socketCount(pid) {
  let count = 0;
  for (const fd of await readdir(`/proc/${pid}/fd`)) {
    try {
      if ((await readlink(`/proc/${pid}/fd/${fd}`)).startsWith('socket:')) count += 1;
    } catch {
      // closed while we looked
    }
  }
  return count;
}

// One GET on a connection of its own that is closed afterwards, so no idle connection of ours
// stays on the server.
function healthy(url) {
  return new Promise((resolve) => {
    const req = get(url, { agent: false, headers: { connection: 'close' } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode === 200));
    });
    req.on('error', () => resolve(false));
  });
}

// Starts the stand-in the way the application would, with `control` written to `controlFile`,
// and waits until /health answers 200.
export async function startStandIn({ model, port, alias = 'a', control = {}, controlFile }) {
  await writeFile(controlFile, JSON.stringify(control));
  const child = spawn(
    standInBinary,
    ['-m', model, '-c', '4096', '--host', '127.0.0.1', '--port', String(port), '--alias', alias],
    { env: { ...process.env, VELT_STAND_IN_CONTROL: controlFile }, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const base = `http://127.0.0.1:${port}`;
  try {
    await waitFor(async () => {
      if (child.exitCode !== null || child.signalCode !== null) {
        throw new Error(`the stand-in ended: ${child.exitCode ?? child.signalCode}: ${output}`);
      }
      return healthy(`${base}/health`);
    });
  } catch (error) {
    child.kill('SIGKILL');
    throw error;
  }
  return {
    base,
    pid: child.pid,
    output: () => output,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}

// The requests the stand-in logged (its "requestLog" control key), in arrival order.
export async function loggedRequests(file) {
  let text;
  try {
    text = await readFile(file, 'utf8');
  } catch {
    return [];
  }
  return text.split('\n').filter(Boolean).map((line) => JSON.parse(line));
}
