// Drives a real headless Chromium that starts native messaging hosts for a test extension.
//
// The browser is started by us (not through the /usr/bin wrapper, which adds flags and
// environment of its own) with a throw-away profile and HOME, its standard error in a file, and
// a DevTools port through which playwright-core attaches. Calls are made from the extension's
// service worker, exactly as the product's extension makes them.

import { spawn } from 'node:child_process';
import { createHash, generateKeyPairSync, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { chromium } from 'playwright-core';

import { processIds, processInfo } from '../support/system.mjs';

export const CHROMIUM = process.env.PLOVANE_CHROMIUM || '/usr/lib/chromium/chromium';

// Every process that a test starts carries this variable, and so do their descendants (the
// browser passes its environment on to hosts, the host to the application it launches). It is
// how leftovers are found without confusing them with anybody else's processes.
export const RUN_TAG_VARIABLE = 'PLOVANE_BROWSER_TEST_RUN';

export function makeTempDir(label) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `plovane-browser-${label}-`));
}

// The identifier that Chromium derives from the manifest's key: the first 128 bits of the
// SHA-256 of the DER public key, each hexadecimal digit written as a letter from a to p.
export function extensionIdFromKey(derPublicKey) {
  const hex = createHash('sha256').update(derPublicKey).digest('hex').slice(0, 32);
  return [...hex].map((digit) => String.fromCharCode(97 + parseInt(digit, 16))).join('');
}

// The extension's service worker exposes a few helpers on `self.nativeTest`; every call is
// bounded by a time-out of its own because the browser's calls have none.
const BACKGROUND_JS = `
const ports = new Map();
let nextPortId = 1;

function withTimeout(promise, ms, what) {
  let timer;
  const expired = new Promise((resolve) => {
    timer = setTimeout(() => resolve({ timedOut: what }), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

self.nativeTest = {
  // One message through sendNativeMessage: { reply } or { error } or { timedOut }.
  // The elapsed time of the call, in milliseconds, comes back as \`ms\`.
  send(host, message, ms) {
    const started = performance.now();
    const call = chrome.runtime.sendNativeMessage(host, message).then(
      (reply) => ({ reply, ms: performance.now() - started }),
      (error) => ({ error: String(error && error.message), ms: performance.now() - started }));
    return withTimeout(call, ms, 'sendNativeMessage');
  },
  // Opens a connectNative port and returns its number.
  open(host) {
    const port = chrome.runtime.connectNative(host);
    const state = { port, received: [], waiters: [], disconnected: null };
    const wake = () => { for (const w of state.waiters.splice(0)) w(); };
    port.onMessage.addListener((message) => { state.received.push(message); wake(); });
    port.onDisconnect.addListener(() => {
      const error = chrome.runtime.lastError;
      state.disconnected = { error: error ? String(error.message) : null };
      wake();
    });
    const id = nextPortId++;
    ports.set(id, state);
    return id;
  },
  post(id, message) {
    ports.get(id).port.postMessage(message);
  },
  // The next message on the port: { reply } or { disconnected } or { timedOut }.
  next(id, ms) {
    const state = ports.get(id);
    const take = () => {
      if (state.received.length) return { reply: state.received.shift() };
      if (state.disconnected) return { disconnected: state.disconnected };
      return null;
    };
    const ready = take();
    if (ready) return Promise.resolve(ready);
    const waited = new Promise((resolve) => {
      const check = () => {
        const result = take();
        if (result) resolve(result); else state.waiters.push(check);
      };
      state.waiters.push(check);
    });
    return withTimeout(waited, ms, 'port message');
  },
  // Posts one message and waits for the next one on the port, timing the exchange.
  async exchange(id, message, ms) {
    const started = performance.now();
    self.nativeTest.post(id, message);
    const result = await self.nativeTest.next(id, ms);
    return { ...result, ms: performance.now() - started };
  },
  close(id) {
    ports.get(id).port.disconnect();
    ports.delete(id);
  },
};
`;

// Writes a Manifest V3 extension with a fresh key into `dir`; returns its identifier.
export function makeExtension(dir) {
  const { publicKey } = generateKeyPairSync('rsa', {
    modulusLength: 2048,
    publicKeyEncoding: { type: 'spki', format: 'der' },
    privateKeyEncoding: { type: 'pkcs8', format: 'pem' },
  });
  fs.mkdirSync(dir, { recursive: true });
  const manifest = {
    manifest_version: 3,
    name: 'Plovane native messaging test',
    version: '1.0',
    key: publicKey.toString('base64'),
    permissions: ['nativeMessaging'],
    background: { service_worker: 'background.js' },
  };
  fs.writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify(manifest, null, 2));
  fs.writeFileSync(path.join(dir, 'background.js'), BACKGROUND_JS);
  return extensionIdFromKey(publicKey);
}

// Registers a host for a custom profile: the browser reads <profile>/NativeMessagingHosts only.
export function registerHost(userDataDir, { name, hostPath, extensionId }) {
  if (!path.isAbsolute(hostPath)) throw new Error(`host path must be absolute: ${hostPath}`);
  const folder = path.join(userDataDir, 'NativeMessagingHosts');
  fs.mkdirSync(folder, { recursive: true });
  const manifest = {
    name,
    description: 'Plovane test host',
    path: hostPath,
    type: 'stdio',
    allowed_origins: [`chrome-extension://${extensionId}/`],
  };
  fs.writeFileSync(path.join(folder, `${name}.json`), JSON.stringify(manifest, null, 2));
}

// A registered host whose path is a shell wrapper around `hostPath`: it runs the host as its
// child in the host's own folder, sends the host's standard error to <dir>/stderr.log and appends
// the host's exit status to <dir>/exit.log. The host is then one process further from the
// browser, which changes nothing it sees (pipes, arguments, environment, working directory,
// signal dispositions); only a kill by the browser would reach the wrapper instead of the host,
// and a host left running that way shows up among the run's leftovers.
export function registerObservedHost(userDataDir, { name, hostPath, extensionId, dir }) {
  fs.mkdirSync(dir, { recursive: true });
  const wrapper = path.join(dir, 'observed-host.sh');
  const quote = (text) => `'${text.replace(/'/g, `'\\''`)}'`;
  fs.writeFileSync(wrapper, [
    '#!/bin/sh',
    `cd ${quote(path.dirname(hostPath))} || exit 1`,
    `${quote(hostPath)} "$@" 2>>${quote(path.join(dir, 'stderr.log'))}`,
    `echo $? >>${quote(path.join(dir, 'exit.log'))}`,
    '',
  ].join('\n'), { mode: 0o755 });
  registerHost(userDataDir, { name, hostPath: wrapper, extensionId });
  return {
    stderr: () => readIfExists(path.join(dir, 'stderr.log')),
    exitStatuses: () => readIfExists(path.join(dir, 'exit.log')).split('\n').filter(Boolean),
  };
}

export function readIfExists(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (error) {
    if (error.code === 'ENOENT') return '';
    throw error;
  }
}

export async function waitFor(what, probe, { timeoutMs = 10000, intervalMs = 50 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(intervalMs);
  }
}

// Processes of one run: those whose environment carries `tag` as the run tag, and those whose
// command line mentions one of `markers` (the run's temporary folder, the extension's
// identifier), which catches the browser's helpers that it starts with an environment of its own.
export function processesOfRun(tag, markers = []) {
  const wanted = `${RUN_TAG_VARIABLE}=${tag}`;
  return processIds()
    .filter((pid) => pid !== process.pid)
    .map(processInfo)
    .filter((p) => p && (p.environment.includes(wanted) ||
                         markers.some((marker) => marker && p.cmdline.join(' ').includes(marker))));
}

// The children of `pid`, zombies included (state Z).
export function childProcesses(pid) {
  return processIds().map(processInfo).filter((p) => p && p.ppid === pid);
}

// Host processes that the browser started: its direct children whose program is `hostPath`.
export function hostProcesses(browserPid, hostPath) {
  return childProcesses(browserPid).filter((p) => p.cmdline[0] === hostPath);
}

// Starts the desktop stand-in as the running desktop application; resolves once it is ready.
// It reports on a pipe that it inherits as descriptor 3: its ready line, then the pipe's end.
export async function startStandin(program, { dataDir, recordFile, token, tag }) {
  const args = ['--data-dir', dataDir, '--token', token, '--ready-fd', '3'];
  if (recordFile) args.push('--record', recordFile);
  const child = spawn(program, args, {
    stdio: ['ignore', 'ignore', 'inherit', 'pipe'], env: { ...process.env, [RUN_TAG_VARIABLE]: tag },
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  let report = '';
  for await (const chunk of child.stdio[3]) report += chunk;
  if (!report.endsWith('\n')) {
    const { code, signal } = await exited;
    throw new Error(`stand-in ended before it was ready (${signal ?? code})`);
  }
  return {
    pid: child.pid,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}

export class Browser {
  // Starts the browser with `extensionDir` loaded and `env` added to its environment; waits for
  // the extension's service worker.
  static async start({ root, extensionDir, extensionId, userDataDir, env = {}, tag }) {
    const home = path.join(root, 'home');
    fs.mkdirSync(home, { recursive: true });
    const stderrPath = path.join(root, 'browser-stderr.log');
    const stderrFd = fs.openSync(stderrPath, 'a');
    const args = [
      '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--no-default-browser-check', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
      '--password-store=basic', `--user-data-dir=${userDataDir}`,
      `--load-extension=${extensionDir}`, `--disable-extensions-except=${extensionDir}`,
      '--remote-debugging-port=0', 'about:blank',
    ];
    const child = spawn(CHROMIUM, args, {
      env: { ...baseEnvironment(), HOME: home, ...env, [RUN_TAG_VARIABLE]: tag },
      stdio: ['ignore', 'ignore', stderrFd],
    });
    fs.closeSync(stderrFd);
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    const browser = new Browser(child, exited, stderrPath, extensionId);
    try {
      const activePort = path.join(userDataDir, 'DevToolsActivePort');
      const port = await waitFor('the DevTools port', () => {
        if (child.exitCode !== null) throw new Error(`browser exited early: ${readIfExists(stderrPath)}`);
        const lines = readIfExists(activePort).split('\n');
        return lines.length >= 2 && lines[0] ? lines[0] : null;
      }, { timeoutMs: 30000 });
      browser.cdp = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
      const context = browser.cdp.contexts()[0];
      const prefix = `chrome-extension://${extensionId}/`;
      browser.worker = context.serviceWorkers().find((w) => w.url().startsWith(prefix)) ||
        await context.waitForEvent('serviceworker', { predicate: (w) => w.url().startsWith(prefix), timeout: 30000 });
    } catch (error) {
      await browser.close();
      throw error;
    }
    return browser;
  }

  constructor(child, exited, stderrPath, extensionId) {
    this.child = child;
    this.exited = exited;
    this.stderrPath = stderrPath;
    this.extensionId = extensionId;
    this.cdp = null;
    this.worker = null;
  }

  get pid() {
    return this.child.pid;
  }

  stderr() {
    return readIfExists(this.stderrPath);
  }

  // sendNativeMessage with a time-out: resolves to { reply, ms } / { error, ms } / { timedOut }.
  send(host, message, ms = 30000) {
    return this.worker.evaluate(([h, m, t]) => self.nativeTest.send(h, m, t), [host, message, ms]);
  }

  openPort(host) {
    return this.worker.evaluate((h) => self.nativeTest.open(h), host);
  }

  post(portId, message) {
    return this.worker.evaluate(([id, m]) => self.nativeTest.post(id, m), [portId, message]);
  }

  next(portId, ms = 30000) {
    return this.worker.evaluate(([id, t]) => self.nativeTest.next(id, t), [portId, ms]);
  }

  exchange(portId, message, ms = 30000) {
    return this.worker.evaluate(([id, m, t]) => self.nativeTest.exchange(id, m, t), [portId, message, ms]);
  }

  closePort(portId) {
    return this.worker.evaluate((id) => self.nativeTest.close(id), portId);
  }

  // Closes the browser as a user would (Browser.close over DevTools), falling back to SIGKILL.
  async close() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      try {
        if (this.cdp) {
          const session = await this.cdp.newBrowserCDPSession();
          await session.send('Browser.close').catch(() => {});
        } else {
          this.child.kill('SIGTERM');
        }
      } catch {
        this.child.kill('SIGTERM');
      }
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 15000);
      await this.exited;
      clearTimeout(timer);
    }
    return this.exited;
  }
}

// The environment the browser starts from: ours, less anything that would point the host or
// the browser somewhere else.
function baseEnvironment() {
  const env = { ...process.env };
  for (const name of ['PLOVANE_USER_DATA_DIR', 'PLOVANE_APP_PATH', 'CHROME_USER_DATA_DIR', 'CHROME_DEVEL_SANDBOX']) delete env[name];
  return env;
}

export function newRunTag() {
  return randomBytes(8).toString('hex');
}
