'use strict';
// Shared by the module's node tests: where the built module is, temporary folders, the Safari
// stand-in's state file, and application bundles that hold a copy of node as their executable.

const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// The tests run against the built .node file (PLOVANE_SAFARI_MODULE names it), or, in a project
// that installed the package, through the package: PLOVANE_SAFARI_LOAD "require" or "import".
// `modulePath` is what the tests and their child scripts load; `nativeModulePath` the .node file.
const load = process.env.PLOVANE_SAFARI_LOAD;
assert.ok([undefined, 'require', 'import'].includes(load), `PLOVANE_SAFARI_LOAD=${load}`);
const modulePath = load ? require.resolve('plovane-safari') : process.env.PLOVANE_SAFARI_MODULE;
assert.ok(modulePath, 'PLOVANE_SAFARI_MODULE must name the built plovane-safari.node');
const nativeModulePath = load
  ? path.join(path.dirname(modulePath), 'prebuilds', `${process.platform}-${process.arch}`,
    'plovane-safari.node')
  : modulePath;
// The package's call rules (calls.js): in the source tree beside the tests, or in the package.
const callsPath = load ? path.join(path.dirname(modulePath), 'calls.js') : path.join(__dirname, '..', 'calls.js');

// The module as the chosen way of loading gives it.
async function loadModule() {
  return load === 'import' ? import('plovane-safari') : require(modulePath);
}

const extensionId = 'com.plovane.desktop.safari';

// A temporary folder removed when the test ends.
function tempDir(t, prefix = 'plovane-safari-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function writeJson(file, value) {
  fs.writeFileSync(file, JSON.stringify(value));
}

function readLines(file) {
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
}

// A result object: exactly "ok" then "enabled", both booleans, a plain object.
function assertResult(value, ok, enabled) {
  assert.equal(Object.getPrototypeOf(value), Object.prototype);
  assert.deepEqual(Object.keys(value), ['ok', 'enabled']);
  assert.deepEqual(value, { ok, enabled });
}

// An application bundle whose executable is this node, linked (or copied) into
// <dir>/Plovane.app/Contents/MacOS/Plovane; returns the executable's path.
function makeNodeBundle(dir, identifier) {
  const app = path.join(dir, 'Plovane.app');
  const macos = path.join(app, 'Contents', 'MacOS');
  fs.mkdirSync(macos, { recursive: true });
  const executable = path.join(macos, 'Plovane');
  try {
    fs.linkSync(process.execPath, executable);
  } catch {
    fs.copyFileSync(process.execPath, executable);
    fs.chmodSync(executable, 0o755);
  }
  const identifierEntry = identifier === undefined ? ''
    : `  <key>CFBundleIdentifier</key>\n  <string>${identifier}</string>\n`;
  fs.writeFileSync(path.join(app, 'Contents', 'Info.plist'),
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" ' +
    '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n' +
    '<plist version="1.0">\n<dict>\n' + identifierEntry +
    '  <key>CFBundleExecutable</key>\n  <string>Plovane</string>\n' +
    '  <key>CFBundleName</key>\n  <string>Plovane</string>\n' +
    '</dict>\n</plist>\n');
  return executable;
}

// Runs `script` in a fresh node (or `executable`) with `env` added; the module's path is in
// MODULE. The time limit only keeps a broken module from hanging the suite.
function runScript(script, { env = {}, executable = process.execPath } = {}) {
  const result = childProcess.spawnSync(executable, ['-e', script], {
    env: { ...process.env, MODULE: modulePath, CALLS: callsPath, ...env },
    encoding: 'utf8',
    timeout: 60_000,
  });
  assert.equal(result.error, undefined, String(result.error));
  return result;
}

module.exports = {
  modulePath, nativeModulePath, callsPath, loadModule, extensionId, tempDir, writeJson, readLines,
  assertResult, makeNodeBundle, runScript,
};
