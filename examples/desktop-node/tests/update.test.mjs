// The example's update hand-off against the real PlovaneUpdater, signed by
// scripts/sign-for-tests.sh: the example starts the update and quits on "ready"; the updater
// swaps the bundles and starts the new version, which declares itself healthy (commit) or does
// not (rollback, the old version restarted); whichever runs afterwards reads the outcome.
//
// BUILD_DIR: the build folder holding bin/PlovaneUpdater and bin/plovane-codesign.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const example = path.resolve(here, '..');
const repository = path.resolve(example, '..', '..');
const signer = path.join(repository, 'scripts', 'sign-for-tests.sh');
const buildEnv = { ...process.env, BUILD_DIR: process.env.BUILD_DIR ?? path.join(repository, 'build') };

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'desktop-update-'));
const started = new Set();  // pids of applications left running, ended after the tests
const dataFolders = [];     // and whichever application each scene's ipc.json names
let updater;
let team;

function sign(...args) {
  return execFileSync('bash', [signer, ...args], { env: buildEnv, encoding: 'utf8' }).trim();
}

// A signed Plovane.app at `bundle` whose program is the shell script `script`.
function makeApp(bundle, version, script) {
  const program = `${bundle}.program`;
  fs.mkdirSync(path.dirname(bundle), { recursive: true });
  fs.writeFileSync(program, `#!/bin/sh\n${script}\n`, { mode: 0o755 });
  sign('app', bundle, version, program);
  fs.rmSync(program);
}

// The example itself as the bundle's program, at `version`.
const exampleProgram = (version) =>
  `exec '${process.execPath}' '${example}/desktop.mjs' --app-version ${version} "$@"`;

function installedVersion(app) {
  const plist = fs.readFileSync(path.join(app, 'Contents/Info.plist'), 'utf8');
  return /<key>CFBundleShortVersionString<\/key><string>([^<]*)<\/string>/.exec(plist)[1];
}

async function waitFor(check, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function readJson(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return undefined;
  }
}

// One installation: the old version 1.0.0 (the example) in <scene>/Applications, its data
// folder, and the new bundle at `newVersion` with `newScript` as its program.
function scene(name, newVersion, newScript) {
  const root = path.join(scratch, name);
  const s = {
    root,
    apps: path.join(root, 'Applications'),
    app: path.join(root, 'Applications', 'Plovane.app'),
    data: path.join(root, 'data'),
    offered: path.join(root, 'download', 'Plovane.app'),
  };
  makeApp(s.app, '1.0.0', exampleProgram('1.0.0'));
  makeApp(s.offered, newVersion, newScript);
  fs.mkdirSync(s.data, { mode: 0o700 });
  dataFolders.push(s.data);
  return s;
}

// Starts the installed application as the running one, told to install `s.offered` as
// `offeredVersion`; resolves with its exit status (it quits on "ready") or null when it is
// still running after `ms`.
function runOldApp(s, offeredVersion, { updaterPath = updater, ms = 30000 } = {}) {
  const child = spawn(path.join(s.app, 'Contents/MacOS/Plovane'), [
    '--update', s.offered, '--update-version', offeredVersion, '--team', team,
    '--updater', updaterPath, '--app', s.app,
  ], { env: { ...process.env, PLOVANE_USER_DATA_DIR: s.data }, stdio: ['ignore', 'ignore', 'pipe'] });
  started.add(child.pid);
  let errors = '';
  child.stderr.on('data', (chunk) => { errors += chunk; });
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve({ status: null, errors }), ms);
    child.on('exit', (code) => {
      clearTimeout(timer);
      started.delete(child.pid);
      resolve({ status: code, errors });
    });
  });
}

// The outcome the application kept, and the pid of the one now running (from its ipc.json).
async function outcomeOf(s) {
  const outcome = await waitFor(() => readJson(path.join(s.data, 'last-update.json')), 30000, 'the outcome');
  const descriptor = await waitFor(() => readJson(path.join(s.data, 'ipc.json')), 10000, 'ipc.json');
  started.add(descriptor.pid);
  return { outcome, running: descriptor.pid };
}

before(() => {
  updater = path.join(scratch, 'PlovaneUpdater');
  sign('updater', updater);
  team = sign('team');
});

after(() => {
  for (const data of dataFolders) {
    const pid = readJson(path.join(data, 'ipc.json'))?.pid;
    if (Number.isInteger(pid)) started.add(pid);
  }
  for (const pid of started) {
    try { process.kill(pid, 'SIGTERM'); } catch { /* already gone */ }
  }
  fs.rmSync(scratch, { recursive: true, force: true });
});

test('an update that declares itself healthy is committed, and the new version reads it', async () => {
  const s = scene('commit', '2.0.0', exampleProgram('2.0.0'));
  const old = await runOldApp(s, '2.0.0');
  assert.equal(old.status, 0, `the old version quits on ready: ${old.errors}`);

  const { outcome, running } = await outcomeOf(s);
  assert.deepEqual(outcome, { nonce: outcome.nonce, success: true, version: '2.0.0' });
  assert.equal(installedVersion(s.app), '2.0.0');
  assert.deepEqual(fs.readdirSync(s.apps), ['Plovane.app']);
  // The job folder and its second result file are gone once read.
  assert.deepEqual(fs.readdirSync(path.join(s.data, 'updates')), []);
  const version = execFileSync('ps', ['-o', 'args=', '-p', String(running)], { encoding: 'utf8' });
  assert.match(version, /--app-version 2\.0\.0 --plovane-updated=[0-9a-f]{48}$/m);
});

const rollbacks = [
  { name: 'ends without a health file', script: 'exit 3' },
  {
    name: 'writes an unusable health file',
    // Right nonce and version, plus a number: never counts. It lingers for several polls.
    script: 'n=${1#--plovane-updated=}\n'
      + 'printf \'{"nonce":"%s","version":"2.0.0","build":7}\' "$n" >"$PLOVANE_USER_DATA_DIR/updates/$n/healthy.json"\n'
      + 'sleep 1.5',
  },
];

for (const { name, script } of rollbacks) {
  test(`a new version that ${name} is rolled back, and the restarted old version reads why`, async () => {
    const s = scene(name.replace(/\W+/g, '-'), '2.0.0', script);
    const old = await runOldApp(s, '2.0.0');
    assert.equal(old.status, 0, old.errors);

    const { outcome, running } = await outcomeOf(s);
    assert.deepEqual(outcome, {
      nonce: outcome.nonce, success: false, version: '2.0.0',
      error: 'invalid("Updated application did not start")',
    });
    assert.equal(installedVersion(s.app), '1.0.0');
    assert.deepEqual(fs.readdirSync(s.apps), ['Plovane.app']);
    assert.deepEqual(fs.readdirSync(path.join(s.data, 'updates')), []);
    // The old version again, started without arguments.
    const args = execFileSync('ps', ['-o', 'args=', '-p', String(running)], { encoding: 'utf8' });
    assert.match(args, /--app-version 1\.0\.0\s*$/m);
  });
}

test('an updater that fails before ready is a failure, and the application keeps running', async (t) => {
  const noDecode = path.join(scratch, 'updater-that-ends');
  fs.writeFileSync(noDecode, '#!/bin/sh\nexit 1\n', { mode: 0o755 });
  const cases = [
    // The bundle says 2.0.1 where the job says 2.0.0: refused before ready, result.json says so.
    { name: 'job refused', offered: '2.0.1', updaterPath: updater,
      expect: { success: false, version: '2.0.0', exitStatus: 1, error: 'invalid("Application version rejected")' } },
    // Ended without any result file (as for a job that does not decode): the status alone.
    { name: 'no result file', offered: '2.0.0', updaterPath: noDecode,
      expect: { success: false, version: '2.0.0', exitStatus: 1 } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const s = scene(`before-ready-${c.name.replace(/\W+/g, '-')}`, c.offered, exampleProgram(c.offered));
      const old = runOldApp(s, '2.0.0', { updaterPath: c.updaterPath, ms: 3000 });
      const outcome = await waitFor(() => readJson(path.join(s.data, 'last-update.json')), 30000, 'the outcome');
      assert.deepEqual(outcome, { nonce: outcome.nonce, ...c.expect });
      assert.equal((await old).status, null, 'the application must keep running');
      assert.equal(installedVersion(s.app), '1.0.0');
      assert.deepEqual(fs.readdirSync(path.join(s.data, 'updates')), []);
    });
  }
});
