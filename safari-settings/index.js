'use strict';
// plovane-safari: registers the desktop application's bundle with the system and asks Safari
// about the Plovane extension. A thin layer over the native module built for this platform and
// architecture: it loads the module, and adds the optional time limit of the Safari calls.

const path = require('path');

const modulePath = path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`,
  'plovane-safari.node');

// What a call that could not ask Safari resolves with; a call that times out resolves with it too.
const notAsked = false;
// The longest delay a timer holds; a longer one would fire at once.
const maxTimeoutMs = 2 ** 31 - 1;

function loadNative() {
  try {
    return require(modulePath);
  } catch (error) {
    if (!error || error.code !== 'MODULE_NOT_FOUND') throw error;
    const missing = new Error(`plovane-safari: no native module at ${modulePath}: build it with ` +
      '"npm run build" in the package\'s source folder (safari-settings/ of the companions ' +
      'repository), which places it there, then pack or install the package again');
    missing.code = 'MODULE_NOT_FOUND';
    missing.path = modulePath;
    throw missing;
  }
}

const native = loadNative();

// The time limit asked for in `options`, or undefined. Anything but an object is ignored, as the
// native functions ignore their arguments; a timeoutMs that no timer can hold is a caller's
// mistake and throws before Safari is asked.
function timeoutOf(options) {
  if (options === null || typeof options !== 'object') return undefined;
  const { timeoutMs } = options;
  if (timeoutMs === undefined) return undefined;
  if (typeof timeoutMs !== 'number') {
    throw new TypeError(`plovane-safari: timeoutMs must be a number, not ${typeof timeoutMs}`);
  }
  if (!(timeoutMs >= 0 && timeoutMs <= maxTimeoutMs)) {
    throw new RangeError(`plovane-safari: timeoutMs must be from 0 to ${maxTimeoutMs}, not ${timeoutMs}`);
  }
  return timeoutMs;
}

// `call`, or false once `timeoutMs` has passed without Safari's answer; the late answer is
// dropped. The native call itself stays with Safari until it answers.
function settleWithin(call, timeoutMs) {
  if (timeoutMs === undefined) return call;
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, timeoutMs, notAsked);
    call.then((result) => {
      clearTimeout(timer);
      resolve(result);
    });
  });
}

// Ordinary properties, so that an application's tests can replace them.
function register() {
  return native.register();
}

function openSettings(options) {
  const timeoutMs = timeoutOf(options);
  return settleWithin(native.openSettings(), timeoutMs);
}

function status(options) {
  const timeoutMs = timeoutOf(options);
  return settleWithin(native.status(), timeoutMs);
}

module.exports = { register, openSettings, status };
