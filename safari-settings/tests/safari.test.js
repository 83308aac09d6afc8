'use strict';
// openSettings() and status() against the Safari stand-in, in this process. Runs as it is
// under valgrind too, so it starts no other process.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { once } = require('node:events');
const { Worker } = require('node:worker_threads');
const {
  modulePath, loadModule, extensionId, writeJson, readLines, assertResult,
} = require('./helpers');

let plovane;
before(async () => { plovane = await loadModule(); });

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'plovane-safari-'));
after(() => fs.rmSync(dir, { recursive: true, force: true }));
const stateFile = path.join(dir, 'state.json');
const logFile = path.join(dir, 'requests.log');
process.env.PLOVANE_SAFARI_STANDIN = stateFile;

// What Safari knows about our extension (undefined: nothing), with a fresh request log.
function safariKnows(entry, extra = {}) {
  fs.rmSync(logFile, { force: true });
  writeJson(stateFile, {
    requestLog: logFile,
    extensions: entry === undefined ? {} : { [extensionId]: entry },
    ...extra,
  });
}

test('status() resolves with what Safari says about the extension', async () => {
  const cases = [
    ['enabled', { enabled: true }, true, true],
    ['disabled', { enabled: false }, true, false],
    ['error without a state', { error: 'unavailable' }, false, false],
    ['error with a state', { enabled: true, error: 'unavailable' }, false, true],
    ['extension unknown to Safari', undefined, false, false],
  ];
  for (const [name, entry, ok, enabled] of cases) {
    safariKnows(entry);
    const result = await plovane.status();
    assert.doesNotThrow(() => assertResult(result, ok, enabled), name);
    assert.deepEqual(readLines(logFile), [`getState ${extensionId}`], name);
  }
  fs.rmSync(stateFile);
  assertResult(await plovane.status(), false, false);
});

test('openSettings() resolves with whether Safari could show the settings', async () => {
  safariKnows({ enabled: true });
  assertResult(await plovane.openSettings(), true, false);
  assert.deepEqual(readLines(logFile), [`showPreferences ${extensionId}`]);
  safariKnows({ enabled: true, error: 'no window' });
  assertResult(await plovane.openSettings(), false, false);
});

test('arguments are ignored', async () => {
  safariKnows({ enabled: true });
  assertResult(await plovane.status('com.other.extension', { show: true }, () => {}), true, true);
  assertResult(await plovane.openSettings(42, null), true, false);
  assert.deepEqual(readLines(logFile), [`getState ${extensionId}`, `showPreferences ${extensionId}`]);
});

test('calls in a row get their own promises and reach Safari in call order', async () => {
  safariKnows({ enabled: true });
  const calls = [plovane.status(), plovane.openSettings(), plovane.status()];
  assert.equal(new Set(calls).size, 3);
  for (const call of calls) assert.ok(call instanceof Promise);
  const [first, second, third] = await Promise.all(calls);
  assertResult(first, true, true);
  assertResult(second, true, false);
  assertResult(third, true, true);
  assert.notEqual(first, third);
  assert.deepEqual(readLines(logFile),
    [`getState ${extensionId}`, `showPreferences ${extensionId}`, `getState ${extensionId}`]);
});

test('Safari answering a worker that has gone away harms no one', async () => {
  safariKnows({ enabled: true }, { delayMs: 200 });
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const plovane = require(workerData);
    plovane.status();
    plovane.openSettings();
    parentPort.postMessage('asked');`, { eval: true, workerData: modulePath });
  await once(worker, 'message');
  await worker.terminate();
  // Safari takes requests in order: by the time this one is answered, so are the worker's.
  assertResult(await plovane.status(), true, true);
  assert.deepEqual(readLines(logFile),
    [`getState ${extensionId}`, `showPreferences ${extensionId}`, `getState ${extensionId}`]);
});
