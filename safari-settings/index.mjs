// plovane-safari for import. The named exports call through the object that require() gives
// (the default export), so a test that replaces a function on it replaces it for every caller.

import { createRequire } from 'module';

// Loaded as require() loads it: the same object, and an error in loading it (a module not built)
// rejects this import like any other.
const plovane = createRequire(import.meta.url)('./index.js');

export default plovane;

export function register() {
  return plovane.register();
}

export function openSettings(options) {
  return plovane.openSettings(options);
}

export function status(options) {
  return plovane.status(options);
}
