'use strict';
// An application's own test: Safari replaced by a stub of the package's status().

const { test, mock } = require('node:test');
const assert = require('node:assert/strict');
const plovane = require('plovane-safari');
const { extensionEnabled } = require('./extension.js');

test('a stub of status() answers every caller, required or imported', async (t) => {
  const { extensionEnabled: importedEnabled } = await import('./extension.mjs');
  const stub = mock.method(plovane, 'status', async () => ({ ok: true, enabled: true }));
  t.after(() => stub.mock.restore());

  assert.equal(await extensionEnabled(), true);
  assert.equal(await importedEnabled(), true);
  assert.equal(stub.mock.callCount(), 2);
  assert.deepEqual(stub.mock.calls[0].arguments, [{ timeoutMs: 2000 }]);

  stub.mock.mockImplementation(async () => false);
  assert.equal(await extensionEnabled(), false);
});

test('a plain assignment replaces a function too', async (t) => {
  const original = plovane.register;
  t.after(() => { plovane.register = original; });
  plovane.register = () => true;
  const { register } = await import('plovane-safari');
  assert.equal(register(), true);
});
