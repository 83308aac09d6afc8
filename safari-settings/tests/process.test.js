'use strict';
// What needs a process of its own: register() run from inside an application bundle, and how
// pending calls hold node open or let it go.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  extensionId, tempDir, writeJson, readLines, makeNodeBundle, runScript,
} = require('./helpers');

const registerScript = 'process.stdout.write(String(require(process.env.MODULE).register()))';

test('register() in the desktop application bundle writes its desktop entry', (t) => {
  const dir = tempDir(t);
  const executable = makeNodeBundle(dir, 'com.plovane.desktop');
  const home = path.join(dir, 'home');
  const cases = [
    ['XDG_DATA_HOME', { HOME: home, XDG_DATA_HOME: path.join(dir, 'data') }, path.join(dir, 'data')],
    ['HOME', { HOME: home, XDG_DATA_HOME: '' }, path.join(home, '.local', 'share')],
  ];
  for (const [name, env, dataHome] of cases) {
    const run = runScript(registerScript, { executable, env });
    assert.equal(run.stderr, '', name);
    assert.equal(run.stdout, 'true', name);
    const entry = fs.readFileSync(
      path.join(dataHome, 'applications', 'com.plovane.desktop.desktop'), 'utf8');
    assert.match(entry, /^\[Desktop Entry\]\n/, name);
    assert.match(entry, /^Type=Application$/m, name);
    assert.ok(entry.includes(`\nExec="${executable}"\n`), `${name}: ${entry}`);
  }
});

test('register() is false for another bundle or an unwritable applications folder', (t) => {
  const cases = [
    ['development bundle', 'com.plovane.desktop.dev', () => {}],
    ['bundle without identifier', undefined, () => {}],
    // Tests run as root, so permissions would not stop the write; a file in the way does.
    ['applications folder is a file', 'com.plovane.desktop',
      (data) => { fs.mkdirSync(data); fs.writeFileSync(path.join(data, 'applications'), ''); }],
  ];
  for (const [name, identifier, prepare] of cases) {
    const dir = tempDir(t);
    const executable = makeNodeBundle(dir, identifier);
    const data = path.join(dir, 'data');
    prepare(data);
    const run = runScript(registerScript,
      { executable, env: { HOME: dir, XDG_DATA_HOME: data } });
    assert.equal(run.stdout, 'false', name);
    assert.equal(run.stderr, '', name);
    const applications = path.join(data, 'applications');
    assert.ok(!fs.existsSync(applications) || fs.statSync(applications).isFile(), name);
  }
});

test('a pending call keeps node running until Safari answers', (t) => {
  const dir = tempDir(t);
  const state = path.join(dir, 'state.json');
  writeJson(state, { delayMs: 300, extensions: { [extensionId]: { enabled: true } } });
  const run = runScript(
    'require(process.env.MODULE).status().then((r) => process.stdout.write(JSON.stringify(r)))',
    { env: { PLOVANE_SAFARI_STANDIN: state } });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout, '{"ok":true,"enabled":true}');
});

test('node exits cleanly when the script ends it with calls still pending', (t) => {
  const cases = [
    // Both calls stay pending for good.
    ['Safari never answers', { neverAnswer: true }, ''],
    // Safari's answers may land while node is exiting, or not at all.
    ['Safari answers while node exits', { delayMs: 20 }, undefined],
  ];
  for (const [name, mode, output] of cases) {
    const dir = tempDir(t);
    const state = path.join(dir, 'state.json');
    const log = path.join(dir, 'requests.log');
    writeJson(state, { ...mode, requestLog: log, extensions: { [extensionId]: { enabled: true } } });
    // Exits as soon as Safari has logged the first request: the folder is watched before
    // anything is asked, so the log's first line cannot come unseen.
    const run = runScript(`
      const fs = require('node:fs');
      const path = require('node:path');
      const log = process.env.LOG;
      fs.watch(path.dirname(log), () => {
        if (fs.existsSync(log) && fs.readFileSync(log, 'utf8').includes('\\n')) process.exit(3);
      });
      const plovane = require(process.env.MODULE);
      plovane.status().then(() => process.stdout.write('settled'));
      plovane.openSettings();`,
    { env: { PLOVANE_SAFARI_STANDIN: state, LOG: log } });
    assert.deepEqual([run.status, run.signal, run.stderr], [3, null, ''], name);
    if (output !== undefined) assert.equal(run.stdout, output, name);
    assert.equal(readLines(log)[0], `getState ${extensionId}`, name);
  }
});

test('a call let go of no longer keeps node running, and its late answer is dropped', (t) => {
  const cases = [
    ['Safari never answers', { neverAnswer: true }],
    ['Safari answers after node could have ended', { delayMs: 3000 }],
  ];
  for (const [name, mode] of cases) {
    const dir = tempDir(t);
    const state = path.join(dir, 'state.json');
    writeJson(state, { ...mode, extensions: { [extensionId]: { enabled: true } } });
    const started = performance.now();
    const run = runScript(`
      const { letGoProperty } = require(process.env.CALLS);
      const call = require(process.env.MODULE).status();
      const descriptor = Object.getOwnPropertyDescriptor(call, letGoProperty);
      process.stdout.write(JSON.stringify([typeof descriptor.value, descriptor.enumerable,
        descriptor.writable, Object.keys(call).length]));
      call.then(() => process.stdout.write('answered'));
      call[letGoProperty]();
      call[letGoProperty]();  // twice does no harm`,
    { env: { PLOVANE_SAFARI_STANDIN: state } });
    assert.deepEqual([run.status, run.signal, run.stderr], [0, null, ''], name);
    assert.equal(run.stdout, '["function",false,false,0]', name);
    assert.ok(performance.now() - started < 2500, `${name}: node ran ${performance.now() - started} ms`);
  }
});
