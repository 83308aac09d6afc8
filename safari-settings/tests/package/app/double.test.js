'use strict';
// An application's tests with plovane-safari/testing, the package's test double: no native
// module is loaded, so these run on any machine.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const double = require('plovane-safari/testing');

test('the double answers what the test sets, in the shapes the module gives', async (t) => {
  t.after(() => double.reset());
  assert.equal(double.register(), false);
  assert.deepEqual(await double.status(), { ok: true, enabled: false });
  assert.deepEqual(await double.openSettings(), { ok: true, enabled: false });

  double.answer.register(true);
  double.answer.status({ ok: true, enabled: true });
  double.answer.openSettings(false);
  assert.equal(double.register('ignored'), true);
  const first = await double.status({ timeoutMs: 1000 });
  assert.deepEqual(Object.keys(first), ['ok', 'enabled']);
  assert.deepEqual(first, { ok: true, enabled: true });
  first.enabled = false;  // every call gets an object of its own
  assert.deepEqual(await double.status(), { ok: true, enabled: true });
  assert.equal(await double.openSettings(), false);
  assert.deepEqual(double.calls.map(({ name }) => name),
    ['register', 'status', 'openSettings', 'register', 'status', 'status', 'openSettings']);
  assert.deepEqual(double.calls[3].args, ['ignored']);

  double.reset();
  assert.deepEqual(double.calls, []);
  assert.equal(double.register(), false);
});

test('the same object through import, with named exports that call through it', async (t) => {
  t.after(() => double.reset());
  const imported = await import('plovane-safari/testing');
  assert.equal(imported.default, double);
  imported.answer.status({ ok: false, enabled: false });
  assert.deepEqual(await imported.status(), { ok: false, enabled: false });
  assert.equal(imported.calls, double.calls);
});

test('timeoutMs works as in the package: limits, errors, and a late or missing answer', async (t) => {
  t.after(() => double.reset());
  double.answer.status(double.NEVER);
  assert.equal(await double.status({ timeoutMs: 10 }), false);
  double.answer.status({ ok: true, enabled: true }, { delayMs: 200 });
  assert.equal(await double.status({ timeoutMs: 10 }), false);
  assert.deepEqual(await double.status({ timeoutMs: 5000 }), { ok: true, enabled: true });
  assert.throws(() => double.status({ timeoutMs: 'soon' }), TypeError);
  assert.throws(() => double.openSettings({ timeoutMs: -1 }), RangeError);
});

test('answers the module never gives are refused when set', () => {
  const wrong = [
    ['status', true], ['status', { ok: true }], ['status', { ok: 1, enabled: false }],
    ['status', { ok: true, enabled: false, extra: 1 }], ['openSettings', { ok: true, enabled: true }],
    ['register', 'yes'],
  ];
  for (const [name, value] of wrong) {
    assert.throws(() => double.answer[name](value), TypeError, `${name} ${JSON.stringify(value)}`);
  }
  assert.throws(() => double.answer.status(false, { delayMs: -5 }), RangeError);
});

test('a call that timed out keeps nothing alive: node ends on its own', () => {
  const run = spawnSync(process.execPath, ['-e', `
    const double = require('plovane-safari/testing');
    double.answer.status({ ok: true, enabled: true }, { delayMs: 60000 });
    double.status({ timeoutMs: 10 }).then((result) => process.stdout.write(String(result)));`],
  { encoding: 'utf8', timeout: 30000 });
  assert.deepEqual([run.status, run.stdout, run.stderr], [0, 'false', '']);
});
