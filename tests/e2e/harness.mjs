// What the browser end-to-end tests share: the executable started in `--serve` mode on a free
// port, a headless Chromium, raw HTTP requests and an overall time limit. Needs KV_BINARY and
// KV_E2E_APP_DATABASE_URL / KV_E2E_LEADS_DATABASE_URL; `skip` says why when one is unset.
// Screenshots go to KV_E2E_OUT_DIR, else next to the executable. Every test fails when a page of
// a browser from launchBrowser logged a content security policy violation while it ran.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { afterEach } from 'node:test';
import { freeLoopbackPort } from '../support/free_port.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.KV_E2E_CHROMIUM || '/usr/bin/chromium';
const BINARY = process.env.KV_BINARY;
export const APP_DB = process.env.KV_E2E_APP_DATABASE_URL;
const LEADS_DB = process.env.KV_E2E_LEADS_DATABASE_URL;
export const OUT_DIR = process.env.KV_E2E_OUT_DIR || (BINARY ? path.dirname(path.resolve(BINARY)) : os.tmpdir());

const missing = [
  !BINARY && 'KV_BINARY',
  !APP_DB && 'KV_E2E_APP_DATABASE_URL',
  !LEADS_DB && 'KV_E2E_LEADS_DATABASE_URL',
].filter(Boolean);
export const skip = missing.length ? `e2e skipped: set ${missing.join(', ')}` : false;
if (skip) console.log(`# ${skip}`);

// Nothing here may hang: the whole run ends after fifteen minutes whatever happens.
const running = new Set();
const watchdog = setTimeout(() => {
  console.error('e2e: overall time limit reached');
  for (const child of running) child.kill('SIGKILL');
  process.exit(1);
}, 900_000);
watchdog.unref();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});


// A port free now. When the run gives a claims folder (KV_E2E_PORT_CLAIMS, see all.mjs) each port
// is claimed there first, so that suites running side by side never get the same one.
const CLAIMS = process.env.KV_E2E_PORT_CLAIMS;
export async function freePort() {
  for (let attempt = 0; ; attempt++) {
    const port = await freeLoopbackPort();
    if (!CLAIMS) return port;
    try {
      fs.closeSync(fs.openSync(path.join(CLAIMS, String(port)), 'wx'));
      return port;
    } catch (error) {
      if (error.code !== 'EEXIST' || attempt >= 100) throw error;
    }
  }
}

// How long a start may take to say it is ready (or failed) after it serves.
const READY_LIMIT_MS = 90_000;

// Starts `$KV_BINARY --serve` (or `binary`) and resolves once its back end is ready, asked of its
// status command, so that the application database has its schema before a suite writes to it;
// a start that fails is an error with its text. With `ready: false` it resolves at the serving
// line instead (a start that stalls or fails on purpose); `ready()` then waits for the rest.
export async function startBinary({ appDatabaseUrl, binary = BINARY, ready = true }) {
  const port = await freePort();
  const token = crypto.randomBytes(24).toString('hex');
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-e2e-home-'));
  const child = spawn(binary, ['--serve'], {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      KESTRELVANE_PORT: String(port),
      KESTRELVANE_HOST_TOKEN: token,
      APP_DATABASE_URL: appDatabaseUrl,
      LEADS_DATABASE_URL: LEADS_DB,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  running.add(child);
  let output = '';
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  exited.then(() => running.delete(child));
  let ended = null;
  exited.then((end) => (ended = end));

  const served = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no serving line within 30 s; output:\n${output}`)), 30_000);
    const onData = (chunk) => {
      output += chunk;
      const match = output.match(/^Kestrelvane Browser is serving on (http:\/\/127\.0\.0\.1:(\d+)\/\?token=(\S+))$/m);
      if (match) {
        clearTimeout(timer);
        resolve({ url: match[1], port: Number(match[2]), token: match[3] });
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (chunk) => (output += chunk));
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`the executable ended (code ${code}, signal ${signal}) before serving; output:\n${output}`));
    });
  });
  assert.equal(served.port, port, 'serves on KESTRELVANE_PORT');
  assert.equal(served.token, token, 'uses KESTRELVANE_HOST_TOKEN');

  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
      await exited;
      clearTimeout(timer);
    }
    fs.rmSync(home, { recursive: true, force: true });
  };
  // The back end's start-up status ({status, error}), or null while the host gives none.
  const status = async () => {
    const answer = await invoke({ port, token }, 'get_backend_status').catch(() => null);
    if (answer?.status !== 200) return null;
    return JSON.parse(answer.body);
  };
  // Resolves once the status says "ready"; a failed start, an ended process or no answer
  // within READY_LIMIT_MS is an error with the process's output.
  const whenReady = async () => {
    const end = Date.now() + READY_LIMIT_MS;
    for (;;) {
      if (ended) throw new Error(`the executable ended (code ${ended.code}, signal ${ended.signal}) before its back end was ready; output:\n${output}`);
      const now = await status();
      if (now?.status === 'ready') return;
      if (now?.status === 'failed') throw new Error(`the back end's start failed: ${now.error}; output:\n${output}`);
      if (Date.now() >= end) throw new Error(`the back end was not ready within ${READY_LIMIT_MS / 1000} s; output:\n${output}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };
  if (ready) {
    try {
      await whenReady();
    } catch (error) {
      await stop();
      throw error;
    }
  }

  return { ...served, output: () => output, status, ready: whenReady, stop };
}

// Content security policy messages of the watched pages since the last test ended, and the
// ones a test announced (expectViolation) that are not counted.
const violations = [];
const expected = [];
const VIOLATION = /Content Security Policy|Refused to/i;

function watchPage(page) {
  page.on('console', (message) => {
    const text = message.text();
    if (!VIOLATION.test(text)) return;
    const announced = expected.find((entry) => entry.page === page && !entry.seen && entry.pattern.test(text));
    if (announced) announced.seen = true;
    else violations.push(`${page.url()}: ${text}`);
  });
}

// Announces one violation that `page` is about to cause on purpose; `seen()` waits up to 5 s for
// it and tells whether it came.
export function expectViolation(page, pattern) {
  const entry = { page, pattern, seen: false };
  expected.push(entry);
  return {
    async seen() {
      for (let i = 0; i < 50 && !entry.seen; i++) await new Promise((resolve) => setTimeout(resolve, 100));
      return entry.seen;
    },
  };
}

afterEach(() => {
  expected.length = 0;
  const found = violations.splice(0);
  assert.deepEqual(found, [], 'the pages logged content security policy violations');
});

// `ignoreHTTPSErrors`: the pages accept any certificate (the test provider's pages in a tab).
export async function launchBrowser({ ignoreHTTPSErrors = false } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    timeout: 30_000,
    viewport: { width: 1400, height: 900 },
    ignoreHTTPSErrors,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  context.setDefaultTimeout(30_000);
  for (const page of context.pages()) watchPage(page);
  context.on('page', watchPage);
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// One raw HTTP request, so that Host, Origin and Cookie are exactly what the test says.
export function request(port, { method = 'GET', path: target = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, timeout: 10_000 }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (text += chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${target} timed out`)));
    req.on('error', reject);
    req.end(body);
  });
}

// One command of the started executable `app` ({port, token}), called as a page would, its
// answer as `request` gives it.
export function invoke({ port, token }, command, args = {}) {
  return request(port, {
    method: 'POST',
    path: `/ipc/${command}`,
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
}

// A fetch from inside a page; reports a thrown error instead of failing the evaluation.
export function fetchFrom(page, url) {
  return page.evaluate(async (target) => {
    try {
      const response = await fetch(target, { method: 'POST', body: '{}', credentials: 'include' });
      return { status: response.status, body: await response.text() };
    } catch (error) {
      return { error: String(error) };
    }
  }, url);
}

// A loopback relay in front of the database at `databaseUrl` that, until open(), drops every
// connection or, with `hold`, keeps each one waiting unread; from open() on (and for the held
// ones then) it forwards to the real server. `held()` counts the connections waiting now.
export async function databaseRelay(databaseUrl, { hold = false } = {}) {
  const target = new URL(databaseUrl);
  let forwarding = false;
  const sockets = new Set();
  const waiting = new Set();
  const track = (socket) => {
    sockets.add(socket);
    socket.on('close', () => {
      sockets.delete(socket);
      waiting.delete(socket);
    });
    socket.on('error', () => socket.destroy());
  };
  const forward = (client) => {
    const upstream = net.connect(Number(target.port || 5432), target.hostname);
    track(upstream);
    client.pipe(upstream);
    upstream.pipe(client);
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
  };
  const server = net.createServer((client) => {
    track(client);
    if (forwarding) return forward(client);
    if (!hold) return client.destroy();
    client.pause();
    waiting.add(client);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = new URL(databaseUrl);
  url.hostname = '127.0.0.1';
  url.port = String(server.address().port);
  return {
    url: url.toString(),
    held: () => waiting.size,
    open: () => {
      forwarding = true;
      for (const client of waiting) forward(client);
      waiting.clear();
    },
    close: () => {
      for (const socket of sockets) socket.destroy();
      server.close();
    },
  };
}

// The address of a closed port: nothing listens there once freePort has returned.
export async function unreachableDatabaseUrl() {
  const port = await freePort();
  try {
    const url = new URL(APP_DB);
    url.hostname = '127.0.0.1';
    url.port = String(port);
    return url.toString();
  } catch {
    return `postgresql://kestrelvane@127.0.0.1:${port}/kestrelvane`;
  }
}

