#!/usr/bin/env node
// The running desktop application's side of the contract with the Plovane companions, in plain
// Node.js (standard library only). docs/desktop-contract.md lists each duty; this file does them
// in the same order, for a team to read and copy:
//
//   1. listen on 127.0.0.1 only: a framed port for the Chromium host, an HTTP port for Safari;
//   2. write ipc.json atomically with mode 0600 (the token is a secret);
//   3. answer the framed port: one envelope per connection, token checked, one frame back;
//   4. answer the HTTP port: five routes, the secret header checked once, JSON object bodies;
//   5. on exit, remove ipc.json only while it still holds what we wrote;
//   6. updates (update.mjs): start one and quit on "ready"; as the new version, declare itself
//      healthy; on every start, read the outcome of an update that ran and keep it in
//      <data>/last-update.json (where a real application would tell its user).
//
// Usage: node desktop.mjs [--data-dir DIR] [--from-host] [--app-version V]
//          [--update BUNDLE --update-version V --team T --updater PATH --app INSTALLED.app]
//          [--plovane-updated=NONCE]

import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import {
  collectOutcomes, declareHealthy, newJob, removeJob, startUpdater, updatedNonce,
} from './update.mjs';

// The option's value, or undefined.
function option(argv, name) {
  const at = argv.indexOf(name);
  return at >= 0 ? argv[at + 1] : undefined;
}

// A real application has its version from its bundle.
const VERSION = option(process.argv, '--app-version') ?? '1.0.0';
const LOOPBACK = '127.0.0.1';
const MAX_FRAME = 1024 * 1024;        // the host's limit, both ways
const MAX_HTTP_BODY = 1024 * 1024;    // the bridge's limit for our answers; ours for its requests
const SECRET_HEADER = 'x-plovane-bridge-secret';

// ---- where ipc.json goes -------------------------------------------------------------------

// --data-dir, else the host's rule: PLOVANE_USER_DATA_DIR (trimmed) when not blank, else
// Library/Application Support/Plovane in the home directory of the user database, which is
// where the Safari bridge always looks (os.homedir() would follow HOME instead). Without
// --data-dir the answer depends on the environment alone, which the updater hands on to the
// new version: so it finds the same folder, and the job folder in it.
function dataDirectory(argv) {
  const given = option(argv, '--data-dir');
  if (given) return given;
  const override = (process.env.PLOVANE_USER_DATA_DIR ?? '').trim();
  if (override) return override;
  return path.join(os.userInfo().homedir, 'Library', 'Application Support', 'Plovane');
}

// ---- the token -----------------------------------------------------------------------------

const token = crypto.randomBytes(16).toString('hex');

// Compares in constant time, so the answer's timing says nothing about the token.
function isToken(candidate) {
  if (typeof candidate !== 'string') return false;
  const a = Buffer.from(candidate);
  const b = Buffer.from(token);
  return a.length === b.length && crypto.timingSafeEqual(a, b);
}

// ---- what the application answers ----------------------------------------------------------

// The application's own framed routes: any status and any body the extension understands.
function answerEnvelope(envelope) {
  switch (envelope.route) {
    case '/ping': return { status: 200, body: { ok: true, pong: true } };
    case '/version': return { status: 200, body: { ok: true, version: VERSION } };
    default: return { status: 200, body: { ok: true, route: String(envelope.route ?? '') } };
  }
}

// The five routes of the Safari bridge; every body is a JSON object.
const HTTP_ROUTES = {
  'GET /version': () => ({ ok: true, version: VERSION }),
  'GET /extension/status': () => ({ ok: true, enabled: true }),
  'POST /capture': (body) => ({ ok: true, route: '/capture', received: body }),
  'POST /video/lookup': (body) => ({ ok: true, route: '/video/lookup', received: body }),
  'POST /open': (body) => ({ ok: true, route: '/open', received: body }),
};

// ---- the framed port -----------------------------------------------------------------------

function frame(payload) {
  const bytes = Buffer.from(payload, 'utf8');
  const header = Buffer.alloc(4);
  header.writeUInt32LE(bytes.length, 0);
  return Buffer.concat([header, bytes]);
}

// One envelope per connection: assemble the frame from whatever pieces arrive, answer once.
function serveFramed(socket) {
  let received = Buffer.alloc(0);
  socket.setTimeout(4000, () => socket.destroy());  // the host gives up after 4 s anyway
  socket.on('error', () => {});                      // a client that vanishes ends only itself
  socket.on('data', (chunk) => {
    received = Buffer.concat([received, chunk]);
    if (received.length < 4) return;
    const length = received.readUInt32LE(0);
    if (length === 0 || length > MAX_FRAME) return socket.destroy();
    if (received.length < 4 + length) return;
    socket.removeAllListeners('data');

    let envelope;
    try {
      envelope = JSON.parse(received.subarray(4, 4 + length).toString('utf8'));
    } catch {
      envelope = null;
    }
    let answer;
    if (envelope === null || typeof envelope !== 'object' || Array.isArray(envelope)) {
      answer = { status: 400, body: { ok: false, error: 'invalid envelope' } };
    } else if (!isToken(envelope.token)) {
      answer = { status: 401, body: { ok: false, error: 'unauthorized' } };
    } else {
      answer = answerEnvelope(envelope);
    }
    const payload = JSON.stringify(answer);
    if (Buffer.byteLength(payload) > MAX_FRAME) {
      socket.end(frame(JSON.stringify({ status: 500, body: { ok: false, error: 'too-large' } })));
    } else {
      socket.end(frame(payload));
    }
  });
}

// ---- the HTTP port -------------------------------------------------------------------------

function reply(response, status, object) {
  const text = JSON.stringify(object);
  response.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(text),
  });
  response.end(text);
}

// Exactly one secret header, equal to the token. Node joins repeated headers, so count the raw ones.
function hasSecret(request) {
  const values = [];
  for (let i = 0; i < request.rawHeaders.length; i += 2)
    if (request.rawHeaders[i].toLowerCase() === SECRET_HEADER) values.push(request.rawHeaders[i + 1]);
  return values.length === 1 && isToken(values[0]);
}

function serveHttp(request, response) {
  if (!hasSecret(request)) return reply(response, 401, { ok: false, error: 'unauthorized' });
  const handler = HTTP_ROUTES[`${request.method} ${request.url}`];
  if (!handler) return reply(response, 404, { ok: false, error: 'not-found' });
  if (request.method === 'GET') return reply(response, 200, handler());

  const chunks = [];
  let size = 0;
  request.on('data', (chunk) => {
    size += chunk.length;
    if (size > MAX_HTTP_BODY) {
      reply(response, 413, { ok: false, error: 'too-large' });
      request.destroy();
    } else {
      chunks.push(chunk);
    }
  });
  request.on('end', () => {
    if (size > MAX_HTTP_BODY) return;
    let body;
    try {
      body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      return reply(response, 400, { ok: false, error: 'invalid-json' });
    }
    reply(response, 200, handler(body));
  });
}

// ---- ipc.json ------------------------------------------------------------------------------

// A temporary file created with mode 0600 beside the target, then renamed over it: readers see
// the old file or the whole new one, and nobody else can ever read the token.
function writeAtomically(file, text) {
  const temporary = path.join(path.dirname(file),
    `.${path.basename(file)}.${process.pid}.${crypto.randomBytes(4).toString('hex')}`);
  const fd = fs.openSync(temporary, 'wx', 0o600);
  try {
    fs.writeSync(fd, text);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  try {
    fs.renameSync(temporary, file);
  } catch (error) {
    fs.rmSync(temporary, { force: true });
    throw error;
  }
}

// Removes the descriptor only while it still holds what this process wrote.
function removeIfOurs(file, text) {
  try {
    if (fs.readFileSync(file, 'utf8') === text) fs.unlinkSync(file);
  } catch {
    // already gone, or replaced by something we cannot read: not ours either way
  }
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, LOOPBACK, () => resolve(server.address().port));
  });
}

// ---- start and stop ------------------------------------------------------------------------

async function main() {
  const framedServer = net.createServer(serveFramed);
  const httpServer = http.createServer(serveHttp);
  httpServer.requestTimeout = 5000;  // the bridge gives up after 5 s
  const port = await listen(framedServer);
  const httpPort = await listen(httpServer);

  const directory = dataDirectory(process.argv);
  fs.mkdirSync(directory, { recursive: true, mode: 0o700 });
  const file = path.join(directory, 'ipc.json');
  const text = JSON.stringify({ version: 1, port, httpPort, pid: process.pid, token });

  // Caught before the descriptor exists, so a stop that comes right after it is written still
  // removes it.
  const stop = () => {
    removeIfOurs(file, text);
    framedServer.close();
    httpServer.close();
    httpServer.closeAllConnections();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  writeAtomically(file, text);

  await updates(directory, stop);
}

// ---- updates (update.mjs) --------------------------------------------------------------------

// What a real application would show its user: the last outcome, kept in one private file.
function keepOutcome(directory, outcome) {
  writeAtomically(path.join(directory, 'last-update.json'), JSON.stringify(outcome));
}

async function updates(directory, quit) {
  const argv = process.argv;
  // Started by the updater as the new version: healthy once we serve, which we do by now.
  const nonce = updatedNonce(argv);
  if (nonce !== undefined) {
    try {
      declareHealthy(directory, nonce, VERSION);
    } catch {
      // not a nonce of ours: the updater rolls back after its time limit
    }
  }
  // Every start: the outcome of an update that reached the ready file (after a commit this is
  // the new version; after a rollback the old one, started again without arguments).
  for (const outcome of await collectOutcomes(directory)) keepOutcome(directory, outcome);

  const staged = option(argv, '--update');
  if (staged === undefined) return;
  const version = option(argv, '--update-version');
  const job = newJob(directory);
  // Stands in for the download: the signed bundle, links kept as links, modes kept.
  fs.cpSync(staged, job.stagedApp, { recursive: true, verbatimSymlinks: true, preserveTimestamps: true });
  const started = await startUpdater({
    updater: option(argv, '--updater'),
    job,
    app: option(argv, '--app'),
    version,
    team: option(argv, '--team'),
  });
  if (started.ready) return quit();
  // Failed before ready: nothing was touched and we keep running. result.json says why; a job
  // that did not decode left none, and the exit status is all there is.
  keepOutcome(directory, {
    nonce: job.nonce,
    success: false,
    version,
    exitStatus: started.exitStatus,
    ...(started.result ? { error: started.result.error } : {}),
  });
  removeJob(directory, job.nonce);
}

main().catch((error) => {
  process.stderr.write(`desktop-node: ${error.message}\n`);
  process.exit(1);
});
