'use strict';
// The module's shape: what it exports, how, and what its file needs from the loading process.

const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { nativeModulePath, loadModule, tempDir } = require('./helpers');

const native = require(nativeModulePath);
const names = ['register', 'openSettings', 'status'];
let plovane;
before(async () => { plovane = await loadModule(); });

test('exports three functions that cannot be replaced, listed or removed', () => {
  assert.deepEqual(Object.getOwnPropertyNames(native), names);
  assert.deepEqual(Object.keys(native), []);
  for (const name in native) assert.fail(`${name} is enumerable`);
  for (const name of names) {
    const original = native[name];
    assert.equal(typeof original, 'function');
    assert.deepEqual(Object.getOwnPropertyDescriptor(native, name),
      { value: original, writable: false, enumerable: false, configurable: false });
    assert.throws(() => { native[name] = () => 'replaced'; }, TypeError);  // strict code
    new Function('m', 'name', 'm[name] = 0;')(native, name);  // sloppy code: silently ignored
    assert.throws(() => { delete native[name]; }, TypeError);
    assert.equal(native[name], original);
  }
});

test('register() in plain node is false, whatever it is given, and writes nothing', (t) => {
  const dir = tempDir(t);
  const saved = { HOME: process.env.HOME, XDG_DATA_HOME: process.env.XDG_DATA_HOME };
  t.after(() => {
    for (const [key, value] of Object.entries(saved)) {
      if (value === undefined) delete process.env[key]; else process.env[key] = value;
    }
  });
  process.env.HOME = dir;
  process.env.XDG_DATA_HOME = path.join(dir, 'data');
  assert.equal(plovane.register(), false);
  assert.equal(plovane.register('com.plovane.desktop', { force: true }, () => true), false);
  assert.deepEqual(fs.readdirSync(dir), []);
});

test('the module file exports only its entry points and takes Node-API from its host', () => {
  const symbols = (...flags) => execFileSync('nm', ['-D', ...flags, nativeModulePath], { encoding: 'utf8' })
    .split('\n').map((line) => line.trim().split(/\s+/).pop()).filter(Boolean);
  assert.deepEqual(symbols('--defined-only').sort(),
    ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
  const fromHost = symbols('--undefined-only').filter((name) => name.startsWith('napi_'));
  assert.ok(fromHost.includes('napi_create_threadsafe_function'), fromHost.join(' '));

  const dynamic = execFileSync('readelf', ['-d', nativeModulePath], { encoding: 'utf8' });
  const needed = [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[(.+)\]/g)].map((m) => m[1]);
  assert.equal(needed.filter((lib) => /node|plovane/i.test(lib)).length, 0, needed.join(' '));
  const resolved = execFileSync('ldd', [nativeModulePath], { encoding: 'utf8' });
  assert.doesNotMatch(resolved, /not found/);
});
