// A real headless Chromium starts plovane-native-host for a test extension; these tests check,
// from outside the browser, what the extension gets back, what reaches the desktop application
// (the stand-in's record file) and what is left running afterwards.
//
// How the host is registered: the browser's manifest names the host binary itself, so Chromium
// execs it exactly as it would in production (its own pid, the host's folder as working
// directory, the browser's standard error). Two further things are only visible from a parent
// process, the exit status and a standard error of the host's own, so the lifecycle cases go
// through a second registration whose path is a small wrapper script running the same binary
// (see registerObservedHost). The host's standard error in the direct cases is the browser's, and
// the last test checks that the browser's log holds nothing but the browser's own lines.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import {
  Browser, CHROMIUM, childProcesses, hostProcesses, makeExtension, makeTempDir, newRunTag, processesOfRun,
  readIfExists, registerHost, registerObservedHost, startStandin, waitFor,
} from './harness.mjs';
import { processInfo, processWorkingDirectory } from '../support/system.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binDir = process.env.PLOVANE_BIN_DIR || path.resolve(here, '../../build/bin');
const HOST = path.join(binDir, 'plovane-native-host');
const STANDIN = path.join(binDir, 'plovane-desktop-standin');
const OPENER = path.join(binDir, 'plovane-open');
const ECHO_HOST = process.env.PLOVANE_ECHO_HOST ||
  path.resolve(here, '../../build/tests/browser_echo_host');

const HOST_NAME = 'com.plovane.native_host';
const OBSERVED_HOST_NAME = 'com.plovane.native_host_observed';
const ECHO_HOST_NAME = 'com.plovane.echo_host';

const INVALID_JSON = '{"ok":false,"error":"invalid-json"}';
const TOO_LARGE = '{"ok":false,"error":"too-large"}';
const UNAVAILABLE = '{"ok":false,"error":"unavailable"}';

// The longest a launch-and-retry can take is about 15 s plus one attempt; calls wait longer.
const CALL_TIMEOUT_MS = 40000;

const chromiumMissing = !fs.existsSync(CHROMIUM);
if (chromiumMissing) {
  console.log(`browser tests skipped: chromium is not installed (${CHROMIUM} is missing)`);
}

// A Chromium log line: [pid:tid:MMDD/HHMMSS.micro:LEVEL:file(line)] text
const CHROMIUM_LOG_LINE = /^\[\d+:\d+:\d{4}\/\d{6}\.\d+:[A-Z_]+:[^\]]*\]/;

// Lines of the browser's standard error that the browser did not write itself.
function foreignStderrLines(text) {
  return text.split('\n').filter((line) =>
    line !== '' && !CHROMIUM_LOG_LINE.test(line) && !line.startsWith('DevTools listening on '));
}

function requireFile(file, what) {
  assert.ok(fs.existsSync(file), `${what} is missing: ${file} (build it first)`);
}

function processAlive(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  // A zombie is not alive for our purposes.
  const info = processInfo(pid);
  return info !== null && info.state !== 'Z';
}

// Ends a process that this test started (found through its pid) and waits until it is gone.
async function endProcess(pid) {
  if (!processAlive(pid)) return;
  process.kill(pid, 'SIGTERM');
  try {
    await waitFor(`process ${pid} to end`, () => !processAlive(pid), { timeoutMs: 5000 });
  } catch {
    process.kill(pid, 'SIGKILL');
  }
}

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function recordLines(file) {
  return readIfExists(file).split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

function framedEnvelopes(file) {
  return recordLines(file).filter((r) => r.transport === 'framed').map((r) => r.envelope);
}

// An application bundle whose executable starts the stand-in, as the opener will find it.
function makeAppBundle({ root, dataDir, recordFile, token, readyFile }) {
  const app = path.join(root, 'Plovane.app');
  fs.mkdirSync(path.join(app, 'Contents', 'MacOS'), { recursive: true });
  fs.writeFileSync(path.join(app, 'Contents', 'Info.plist'), `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key>
  <string>Plovane</string>
  <key>CFBundleIdentifier</key>
  <string>com.plovane.desktop</string>
</dict>
</plist>
`);
  const quote = (text) => `'${text.replace(/'/g, `'\\''`)}'`;
  // A slow start, so that the host has to retry after the launch (and is busy for a second).
  fs.writeFileSync(path.join(app, 'Contents', 'MacOS', 'Plovane'), [
    '#!/bin/sh',
    `exec ${quote(STANDIN)} --data-dir ${quote(dataDir)} --record ${quote(recordFile)} ` +
      `--token ${quote(token)} --ready-file ${quote(readyFile)} --start-delay-ms 1000 "$@"`,
    '',
  ].join('\n'), { mode: 0o755 });
  return app;
}

describe('the harness, with a trivial echo host', { skip: chromiumMissing }, () => {
  let root;
  let browser;
  let extensionId;

  before(async () => {
    requireFile(ECHO_HOST, 'the echo host');
    root = makeTempDir('echo');
    const extensionDir = path.join(root, 'extension');
    extensionId = makeExtension(extensionDir);
    const userDataDir = path.join(root, 'profile');
    registerHost(userDataDir, { name: ECHO_HOST_NAME, hostPath: ECHO_HOST, extensionId });
    browser = await Browser.start({ root, extensionDir, extensionId, userDataDir, tag: newRunTag() });
  });

  after(async () => {
    await browser?.close();
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  test('a message makes the round trip, and the browser starts the host as expected', async () => {
    const message = { route: '/echo', text: 'grüße <&> \u2028', nested: { n: [1, 2.5, null] } };
    const result = await browser.send(ECHO_HOST_NAME, message);
    assert.deepEqual(result.reply, message);

    // On a port the host stays up, which lets us look at how it was started.
    const port = await browser.openPort(ECHO_HOST_NAME);
    await browser.post(port, { n: 1 });
    assert.deepEqual(await browser.next(port), { reply: { n: 1 } });
    const [host] = hostProcesses(browser.pid, ECHO_HOST);
    assert.ok(host, 'the echo host runs as a child of the browser');
    assert.ok(host.cmdline.includes(`chrome-extension://${extensionId}/`), `origin among ${host.cmdline}`);
    assert.equal(processWorkingDirectory(host.pid), path.dirname(ECHO_HOST));
    await browser.closePort(port);
    await waitFor('the echo host to end', () => hostProcesses(browser.pid, ECHO_HOST).length === 0);
  });

  test('a reply frame over 1 MiB drops the whole port, one of exactly 1 MiB does not', async () => {
    // {"d":"..."} is 8 bytes around the text: the echo host sends back exactly what it got.
    const ofSize = (bytes) => ({ d: 'x'.repeat(bytes - 8) });
    const port = await browser.openPort(ECHO_HOST_NAME);
    await browser.post(port, ofSize(1024 * 1024));
    assert.deepEqual((await browser.next(port)).reply, ofSize(1024 * 1024));
    await browser.post(port, ofSize(1024 * 1024 + 1));
    const dropped = await browser.next(port);
    assert.ok(dropped.disconnected, `the port was dropped: ${JSON.stringify(dropped).slice(0, 200)}`);
    await browser.closePort(port);
  });

  test('a host name that is not registered is reported to the extension', async () => {
    const result = await browser.send('com.plovane.not_registered', {});
    assert.match(result.error, /not found/);
  });
});

describe('plovane-native-host, started by the browser', { skip: chromiumMissing }, () => {
  const token = 'b1c5f0e2a9d84f37a6c2e7d19f0b4a58';
  const tag = newRunTag();
  let root;
  let dataDir;
  let recordFile;
  let launchRecordFile;
  let launchReadyFile;
  let browser;
  let extensionId;
  let observed;
  let standin;
  let launchedPid;
  const runProcesses = () => processesOfRun(tag, [root, extensionId]);

  before(async () => {
    requireFile(HOST, 'the native messaging host');
    requireFile(STANDIN, 'the desktop stand-in');
    requireFile(OPENER, 'the bundle opener');
    root = makeTempDir('host');
    dataDir = path.join(root, 'data');
    fs.mkdirSync(dataDir);
    recordFile = path.join(root, 'standin-record.jsonl');
    launchRecordFile = path.join(root, 'launched-record.jsonl');
    launchReadyFile = path.join(root, 'launched-ready.json');
    const app = makeAppBundle({ root, dataDir, recordFile: launchRecordFile, token, readyFile: launchReadyFile });
    const extensionDir = path.join(root, 'extension');
    extensionId = makeExtension(extensionDir);
    const userDataDir = path.join(root, 'profile');
    registerHost(userDataDir, { name: HOST_NAME, hostPath: HOST, extensionId });
    observed = registerObservedHost(userDataDir, {
      name: OBSERVED_HOST_NAME, hostPath: HOST, extensionId, dir: path.join(root, 'observed'),
    });
    browser = await Browser.start({
      root, extensionDir, extensionId, userDataDir, tag,
      env: { PLOVANE_USER_DATA_DIR: dataDir, PLOVANE_APP_PATH: app },
    });
    standin = await startStandin(STANDIN, { root, dataDir, recordFile, token, tag });
  });

  after(async () => {
    await browser?.close();
    await standin?.stop();
    // Whatever the host launched and a failed test left behind.
    for (const leftover of runProcesses()) await endProcess(leftover.pid);
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  test('a ping reaches the desktop application with the caller and the token, and its reply comes back', async () => {
    const result = await browser.send(HOST_NAME, { id: 'p-1', route: '/ping' }, CALL_TIMEOUT_MS);
    assert.deepEqual(result.reply, { status: 200, body: '{"ok":true,"pong":true}' });

    const envelopes = framedEnvelopes(recordFile);
    assert.equal(envelopes.length, 1);
    assert.deepEqual(envelopes[0], {
      id: 'p-1', token, extensionId, route: '/ping', method: 'POST',
    });
    // A one-shot call: the browser closes the host's input after the reply and the host ends.
    await waitFor('the one-shot host to end', () => hostProcesses(browser.pid, HOST).length === 0);
  });

  test('one port answers in order, rejects bad and oversized messages, and stays usable', async () => {
    const port = await browser.openPort(OBSERVED_HOST_NAME);
    const big = { route: '/echo', body: { data: 'x'.repeat(2 * 1024 * 1024) } };
    const cases = [
      { message: { id: 'a', route: '/echo', body: { q: 'grüße <b>' } }, status: 200, envelope: { id: 'a', method: 'POST' } },
      { message: { route: '/capture', launchApp: 'yes' }, status: 400, body: INVALID_JSON },
      { message: { route: '/echo', part: 1.5 }, status: 400, body: INVALID_JSON },
      { message: [1, 2], status: 400, body: INVALID_JSON },
      { message: big, status: 413, body: TOO_LARGE },
      { message: { id: 'b', route: '/echo', method: 'GET' }, status: 200, envelope: { id: 'b', method: 'GET' } },
    ];
    // All written before the first reply is read: the host answers them one after another.
    for (const { message } of cases) await browser.post(port, message);
    for (const [index, expected] of cases.entries()) {
      const { reply } = await browser.next(port, CALL_TIMEOUT_MS);
      assert.ok(reply, `reply ${index}`);
      assert.equal(reply.status, expected.status, `status of reply ${index}`);
      if (expected.body) assert.equal(reply.body, expected.body, `body of reply ${index}`);
      if (expected.envelope) {
        // The desktop side echoes the envelope that the host sent it.
        const echoed = JSON.parse(reply.body);
        for (const [key, value] of Object.entries({ ...expected.envelope, extensionId, token })) {
          assert.equal(echoed[key], value, `${key} of envelope ${index}`);
        }
      }
    }
    // Still usable once every reply has been read.
    await browser.post(port, { id: 'c', route: '/ping' });
    assert.deepEqual((await browser.next(port, CALL_TIMEOUT_MS)).reply, { status: 200, body: '{"ok":true,"pong":true}' });

    // Only the well-formed messages reached the desktop application, in order.
    assert.deepEqual(framedEnvelopes(recordFile).slice(1).map((e) => e.id), ['a', 'b', 'c']);
    assert.deepEqual(framedEnvelopes(recordFile)[1].body, { q: 'grüße <b>' });

    // The extension lets go of the port: the host sees the end of its input and exits cleanly.
    await browser.closePort(port);
    await waitFor('the host to record its exit', () => observed.exitStatuses().length === 1);
    assert.deepEqual(observed.exitStatuses(), ['0']);
    assert.equal(observed.stderr(), '');
  });

  test('an answer that would escape past 1 MiB becomes 503 and the port stays usable', async () => {
    const port = await browser.openPort(HOST_NAME);
    // 1,000,000 characters "<" reach the host in one frame and would leave it as six times that.
    await browser.post(port, { route: '/repeat', body: { text: '<', count: 1000000 } });
    assert.deepEqual((await browser.next(port, CALL_TIMEOUT_MS)).reply, { status: 503, body: UNAVAILABLE });
    await browser.post(port, { route: '/ping' });
    assert.deepEqual((await browser.next(port, CALL_TIMEOUT_MS)).reply, { status: 200, body: '{"ok":true,"pong":true}' });
    await browser.closePort(port);
    await waitFor('the host to end', () => hostProcesses(browser.pid, HOST).length === 0);
  });

  test('with the desktop application down and no launch allowed, the reply is 503 at once', async () => {
    await standin.stop();
    standin = null;
    // What a crashed application leaves behind: a descriptor naming a port nobody listens on.
    fs.writeFileSync(path.join(dataDir, 'ipc.json'),
      JSON.stringify({ version: 1, port: await freePort(), httpPort: 1, pid: 1, token }));
    for (const message of [{ route: '/ping' }, { route: '/Capture' }, { route: '/capture/', launchApp: false }]) {
      const result = await browser.send(HOST_NAME, message, CALL_TIMEOUT_MS);
      assert.deepEqual(result.reply, { status: 503, body: UNAVAILABLE }, JSON.stringify(message));
      // "At once" is well inside the 15 s that a launch would retry for.
      assert.ok(result.ms < 10000, `answered after ${result.ms} ms`);
    }
    assert.equal(fs.existsSync(launchRecordFile), false, 'nothing was launched');
    fs.rmSync(path.join(dataDir, 'ipc.json'));
  });

  test('a port that goes away while the host waits for a launch: the host finishes and exits cleanly', async () => {
    const exitsBefore = observed.exitStatuses().length;
    const port = await browser.openPort(OBSERVED_HOST_NAME);
    await browser.post(port, { id: 'gone', route: '/capture' });
    // The opener has started the application, which takes a moment to listen: the host is busy
    // with the message when the extension lets go of the port, and its reply meets a closed pipe.
    const launched = await waitFor('the launch', () => runProcesses().find((p) => p.cmdline[0] === STANDIN));
    try {
      // While the host waits, the opener it started has come and gone without a trace.
      const host = runProcesses().find((p) => p.cmdline[0] === HOST);
      assert.ok(host, 'the host is still busy with the message');
      await waitFor('the opener to end', () =>
        !runProcesses().some((p) => p.cmdline[0] === OPENER && p.state !== 'Z'));
      assert.deepEqual(childProcesses(host.pid), []);

      await browser.closePort(port);
      await waitFor('the host to record its exit', () => observed.exitStatuses().length === exitsBefore + 1);
      assert.equal(observed.exitStatuses().at(-1), '0');
      assert.equal(observed.stderr(), '');
      assert.deepEqual(framedEnvelopes(launchRecordFile).map((e) => e.id), ['gone']);
    } finally {
      // The next case needs the application down again.
      await endProcess(launched.pid);
      for (const file of [launchRecordFile, launchReadyFile]) fs.rmSync(file, { force: true });
    }
  });

  test('a capture while the desktop application is not running launches it and gets its reply', async () => {
    assert.equal(fs.existsSync(path.join(dataDir, 'ipc.json')), false);
    const result = await browser.send(HOST_NAME,
      { id: 'cap-1', route: '/capture', body: { url: 'https://example.test/file.zip' } }, CALL_TIMEOUT_MS);
    assert.deepEqual(result.reply, { status: 200, body: '{"ok":true,"route":"/capture"}' });

    const records = recordLines(launchRecordFile);
    const start = records.find((r) => r.event === 'start');
    assert.ok(start, 'the launched application recorded its start');
    assert.ok(start.argv.includes('--from-host'), `argv ${JSON.stringify(start.argv)}`);
    const envelopes = records.filter((r) => r.transport === 'framed').map((r) => r.envelope);
    assert.equal(envelopes.length, 1);
    assert.deepEqual(envelopes[0], {
      id: 'cap-1', token, extensionId, route: '/capture', method: 'POST',
      body: { url: 'https://example.test/file.zip' },
    });

    // The application runs in a session of its own, not as a child of the host or the browser.
    launchedPid = start.pid;
    assert.ok(processAlive(launchedPid));
    const launched = runProcesses().find((p) => p.pid === launchedPid);
    assert.ok(launched, 'the launched application carries the environment it inherited');
    assert.equal(launched.sid, launchedPid);
    assert.notEqual(launched.ppid, browser.pid);
    await waitFor('the one-shot host to end', () => hostProcesses(browser.pid, HOST).length === 0);
    assert.ok(processAlive(launchedPid), 'the application outlives the host');
  });

  test('when the browser closes, the host exits cleanly and only the launched application is left', async () => {
    assert.ok(launchedPid, 'the launch case ran');
    const port = await browser.openPort(OBSERVED_HOST_NAME);
    await browser.post(port, { id: 'last', route: '/ping' });
    assert.deepEqual((await browser.next(port, CALL_TIMEOUT_MS)).reply, { status: 200, body: '{"ok":true,"pong":true}' });
    const exitsBefore = observed.exitStatuses().length;

    const { code } = await browser.close();
    assert.equal(code, 0);
    await waitFor('the host to record its exit', () => observed.exitStatuses().length === exitsBefore + 1);
    assert.equal(observed.exitStatuses().at(-1), '0');
    assert.equal(observed.stderr(), '');

    // Nothing that this run started is left but the application that the host launched on purpose.
    const leftovers = () => runProcesses().filter((p) => p.pid !== launchedPid);
    await waitFor('the browser\'s processes to end', () => leftovers().length === 0).catch(() => {});
    assert.deepEqual(leftovers().map((p) => p.cmdline.join(' ')), []);
    assert.ok(processAlive(launchedPid), 'the application outlives the browser');

    // The hosts that the browser started directly wrote nothing into the browser's log.
    assert.deepEqual(foreignStderrLines(browser.stderr()), []);

    await endProcess(launchedPid);
    assert.equal(processAlive(launchedPid), false);
  });
});
