// plovane-safari/testing for import: the object that require() gives as the default export, and
// its members as named exports that call through it (a test that replaces a function on it
// replaces it for every caller, as with the package itself).

import { createRequire } from 'module';

const double = createRequire(import.meta.url)('./testing.js');

export default double;

export function register(...args) {
  return double.register(...args);
}

export function openSettings(...args) {
  return double.openSettings(...args);
}

export function status(...args) {
  return double.status(...args);
}

export const { answer, calls, reset, NEVER } = double;
