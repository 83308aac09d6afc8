// The host registered only through plovane-host-manifest, and its check held against the real
// browser: for each way a registration breaks, `check` must name the fault and exit 1 exactly
// when Chromium fails to reach the host, and both must succeed again after a new install.
//
// One browser serves every row: Chromium reads the manifest afresh for every connection.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { Browser, CHROMIUM, makeExtension, makeTempDir, newRunTag, processesOfRun, startStandin } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binDir = process.env.PLOVANE_BIN_DIR || path.resolve(here, '../../build/bin');
const TOOL = path.join(binDir, 'plovane-host-manifest');
const HOST = path.join(binDir, 'plovane-native-host');
const STANDIN = path.join(binDir, 'plovane-desktop-standin');

const NAME = 'com.plovane.native_host';
const PONG = { status: 200, body: '{"ok":true,"pong":true}' };
const CALL_TIMEOUT_MS = 20000;

// What Chromium tells the extension (measured with this browser).
const NOT_FOUND = 'Specified native messaging host not found.';
const FORBIDDEN = 'Access to the specified native messaging host is forbidden.';
// A host that cannot be executed: the browser's message depends on which of its two pipes it
// sees close first; both were measured here.
const EXITED = /^(Native host has exited\.|Error when communicating with the native messaging host\.)$/;

const chromiumMissing = !fs.existsSync(CHROMIUM);
if (chromiumMissing) {
  console.log(`browser tests skipped: chromium is not installed (${CHROMIUM} is missing)`);
}

describe('plovane-host-manifest against the real browser', { skip: chromiumMissing }, () => {
  const tag = newRunTag();
  let root;
  let profile;
  let dataDir;
  let hostCopy;
  let extensionId;
  let browser;
  let standin;
  let manifestFile;

  // The tool, with the browser's environment for the host it starts.
  const tool = (...args) => {
    const run = spawnSync(TOOL, args, {
      encoding: 'utf8', env: { ...process.env, PLOVANE_USER_DATA_DIR: dataDir }, timeout: 30000,
    });
    return { status: run.status, stdout: run.stdout, stderr: run.stderr };
  };
  const install = () => tool('install', '--extension-id', extensionId, '--host', hostCopy, '--profile-root', profile);
  const check = () => {
    const run = tool('check', '--json', '--extension-id', extensionId, '--profile-root', profile);
    return { status: run.status, report: JSON.parse(run.stdout), stderr: run.stderr };
  };
  const alterManifest = (edit) => {
    const manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
    fs.writeFileSync(manifestFile, JSON.stringify(edit(manifest) ?? manifest));
  };

  // The manifest with a member the browser does not use, nested `depth` deep counting the
  // manifest itself (the browser reads 199 levels, not 200).
  const nestUnusedMember = (depth) => {
    const text = fs.readFileSync(manifestFile, 'utf8').trimEnd();
    fs.writeFileSync(manifestFile, `${text.slice(0, -1)}, "unused": ${'['.repeat(depth - 1)}${']'.repeat(depth - 1)}}`);
  };

  async function expectSoundEverywhere(what) {
    const checked = check();
    assert.equal(checked.status, 0, `${what}: check exit status, ${JSON.stringify(checked.report)}`);
    const [place] = checked.report.places;
    assert.deepEqual(place.faults, [], what);
    assert.equal(place.host.outcome, 'desktop-answered', what);
    assert.equal(place.host.status, 200, what);
    const result = await browser.send(NAME, { route: '/ping' }, CALL_TIMEOUT_MS);
    assert.deepEqual(result.reply, PONG, `${what}: the browser reaches the host (${result.error})`);
  }

  before(async () => {
    for (const file of [TOOL, HOST, STANDIN]) assert.ok(fs.existsSync(file), `missing ${file} (build it first)`);
    root = makeTempDir('manifest');
    profile = path.join(root, 'profile');
    fs.mkdirSync(profile);
    dataDir = path.join(root, 'data');
    fs.mkdirSync(dataDir);
    // A copy of the host of our own, so that a row may take its executable bit away.
    fs.mkdirSync(path.join(root, 'bin'));
    hostCopy = path.join(root, 'bin', 'plovane-native-host');
    fs.copyFileSync(HOST, hostCopy);
    fs.chmodSync(hostCopy, 0o755);
    const extensionDir = path.join(root, 'extension');
    extensionId = makeExtension(extensionDir);
    manifestFile = path.join(profile, 'NativeMessagingHosts', `${NAME}.json`);

    const installed = install();
    assert.equal(installed.status, 0, installed.stdout);
    standin = await startStandin(STANDIN, { root, dataDir, token: 'manifest-test-token', tag });
    browser = await Browser.start({
      root, extensionDir, extensionId, userDataDir: profile, tag, env: { PLOVANE_USER_DATA_DIR: dataDir },
    });
  });

  after(async () => {
    await browser?.close();
    await standin?.stop();
    for (const leftover of processesOfRun(tag, [root])) {
      try { process.kill(leftover.pid, 'SIGKILL'); } catch { /* already gone */ }
    }
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  test('installed by the tool, the host is reached through sendNativeMessage and connectNative', async () => {
    const manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
    assert.deepEqual(manifest, {
      name: NAME, description: manifest.description, path: hostCopy, type: 'stdio',
      allowed_origins: [`chrome-extension://${extensionId}/`],
    });
    assert.equal(fs.statSync(manifestFile).mode & 0o777, 0o644);
    await expectSoundEverywhere('fresh install');

    const port = await browser.openPort(NAME);
    assert.deepEqual((await browser.exchange(port, { route: '/ping' }, CALL_TIMEOUT_MS)).reply, PONG);
    await browser.closePort(port);
  });

  test('check and the browser agree on every broken registration, and a new install mends each', async () => {
    const rows = [
      { what: 'relative path', fault: 'path-relative', browser: NOT_FOUND,
        breakIt: () => alterManifest((m) => { m.path = 'plovane-native-host'; }) },
      { what: 'missing executable', fault: 'path-not-found', browser: NOT_FOUND,
        breakIt: () => alterManifest((m) => { m.path = path.join(root, 'gone', 'plovane-native-host'); }) },
      { what: 'executable bit removed', fault: 'path-not-executable', browser: EXITED,
        breakIt: () => fs.chmodSync(hostCopy, 0o644), mend: () => fs.chmodSync(hostCopy, 0o755) },
      { what: 'origin without trailing slash', fault: 'origin-invalid', browser: NOT_FOUND,
        breakIt: () => alterManifest((m) => { m.allowed_origins = [`chrome-extension://${extensionId}`]; }) },
      { what: 'wrong extension identifier', fault: 'extension-not-allowed', browser: FORBIDDEN,
        breakIt: () => alterManifest((m) => { m.allowed_origins = [`chrome-extension://${'p'.repeat(32)}/`]; }) },
      { what: 'name different from the file name', fault: 'name-mismatch', browser: NOT_FOUND,
        breakIt: () => alterManifest((m) => { m.name = 'com.plovane.other_host'; }) },
      { what: 'not JSON', fault: 'not-json', browser: NOT_FOUND,
        breakIt: () => fs.writeFileSync(manifestFile, '{"name": "com.plovane.native_host",') },
      { what: 'an unused member nested 200 deep', fault: 'not-json', browser: NOT_FOUND,
        breakIt: () => nestUnusedMember(200) },
    ];
    for (const row of rows) {
      row.breakIt();
      try {
        const checked = check();
        assert.equal(checked.status, 1, `${row.what}: check exit status`);
        const [place] = checked.report.places;
        assert.deepEqual(place.faults.map((f) => f.code), [row.fault], `${row.what}: faults found by check`);
        assert.equal(checked.report.sound, false, row.what);
        const result = await browser.send(NAME, { route: '/ping' }, CALL_TIMEOUT_MS);
        assert.equal(result.reply, undefined, `${row.what}: the browser must not reach the host`);
        if (row.browser instanceof RegExp) assert.match(result.error, row.browser, `${row.what}: what the browser tells the extension`);
        else assert.equal(result.error, row.browser, `${row.what}: what the browser tells the extension`);
      } finally {
        row.mend?.();
      }
      const reinstalled = install();
      assert.equal(reinstalled.status, 0, `${row.what}: ${reinstalled.stdout}`);
      await expectSoundEverywhere(`${row.what}, installed again`);
    }
  });

  test('variants the browser accepts are not faults for check either', async () => {
    // Measured with this browser: capitals in the identifier, comments, a byte-order mark, a
    // path that is absolute but not normalised and deep nesting in an unused member all work.
    const rows = [
      () => alterManifest((m) => { m.allowed_origins = [`chrome-extension://${extensionId.toUpperCase()}/`]; }),
      () => fs.writeFileSync(manifestFile, `\ufeff// written by hand\n${fs.readFileSync(manifestFile, 'utf8')}`),
      () => alterManifest((m) => { m.path = hostCopy.replace('/bin/', '/bin/../bin//'); }),
      () => nestUnusedMember(199),
    ];
    for (const [index, alter] of rows.entries()) {
      assert.equal(install().status, 0);
      alter();
      await expectSoundEverywhere(`accepted variant ${index}`);
    }
  });

  test('uninstall removes the registration, and then neither check nor the browser finds the host', async () => {
    assert.equal(install().status, 0);
    const removed = tool('uninstall', '--host', hostCopy, '--profile-root', profile);
    assert.equal(removed.status, 0, removed.stdout);
    assert.equal(fs.existsSync(manifestFile), false);
    const checked = check();
    assert.equal(checked.status, 1);
    assert.deepEqual(checked.report.places[0].faults.map((f) => f.code), ['no-manifest']);
    const result = await browser.send(NAME, { route: '/ping' }, CALL_TIMEOUT_MS);
    assert.equal(result.error, NOT_FOUND);
  });
});
