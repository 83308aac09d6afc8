'use strict';
// The rules that every Safari call of the package follows, native or test double: the optional
// time limit, and what a call that could not ask Safari (or timed out) resolves with.

// What a call that could not ask Safari resolves with; a call that times out resolves with it too.
const notAsked = false;
// The longest delay a timer holds; a longer one would fire at once.
const maxTimeoutMs = 2 ** 31 - 1;
// The function a call's promise may carry that stops the call from keeping node's event loop
// alive; the native module puts it there (its name is the module's).
const letGoProperty = 'plovaneSafariLetGo';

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

// `call`, or false once `timeoutMs` has passed without Safari's answer. A call given up on
// keeps nothing alive: node may end while Safari still has it, and its late answer is dropped.
function settleWithin(call, timeoutMs) {
  if (timeoutMs === undefined) return call;
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      resolve(notAsked);
      const letGo = call[letGoProperty];
      if (typeof letGo === 'function') letGo();
    }, timeoutMs);
    call.then((result) => {
      clearTimeout(timer);
      resolve(result);
    });
  });
}

module.exports = { notAsked, maxTimeoutMs, letGoProperty, timeoutOf, settleWithin };
