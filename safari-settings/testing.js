'use strict';
// plovane-safari/testing: a test double of the package in plain JavaScript, for the
// application's tests on any machine. The same three functions with the same arguments, time
// limit and result shapes; what they answer is set by the test. Loads no native module.

const { letGoProperty, notAsked, settleWithin, timeoutOf } = require('./calls.js');

// Safari takes the request and never answers (the promise stays pending, unless timeoutMs).
const NEVER = Symbol('plovane-safari/testing: Safari never answers');

const defaults = () => ({
  register: false,  // as in any process outside the desktop application's bundle
  status: { answer: { ok: true, enabled: false }, delayMs: 0 },
  openSettings: { answer: { ok: true, enabled: false }, delayMs: 0 },
});
let answers = defaults();
const calls = [];

// A result the native module could give: false, or a plain {ok, enabled} of two booleans
// (openSettings never reports enabled).
function checkedAnswer(name, answer) {
  if (answer === NEVER || answer === notAsked) return answer;
  const keys = answer !== null && typeof answer === 'object' ? Object.keys(answer).sort() : [];
  if (keys.join() !== 'enabled,ok' || typeof answer.ok !== 'boolean' ||
      typeof answer.enabled !== 'boolean') {
    throw new TypeError(`plovane-safari/testing: ${name} answers false, NEVER or ` +
      '{ ok: boolean, enabled: boolean }');
  }
  if (name === 'openSettings' && answer.enabled) {
    throw new TypeError('plovane-safari/testing: openSettings always answers enabled: false');
  }
  return { ok: answer.ok, enabled: answer.enabled };
}

function checkedDelay(delayMs) {
  if (delayMs === undefined) return 0;
  timeoutOf({ timeoutMs: delayMs });  // the same range as any timer
  return delayMs;
}

// What the test sets: register(true|false); status(answer, { delayMs }); openSettings(...).
const answer = Object.freeze({
  register(value) {
    if (typeof value !== 'boolean') throw new TypeError('plovane-safari/testing: register answers a boolean');
    answers.register = value;
  },
  status(value, { delayMs } = {}) {
    answers.status = { answer: checkedAnswer('status', value), delayMs: checkedDelay(delayMs) };
  },
  openSettings(value, { delayMs } = {}) {
    answers.openSettings = { answer: checkedAnswer('openSettings', value), delayMs: checkedDelay(delayMs) };
  },
});

// Back to the defaults, with no calls recorded.
function reset() {
  answers = defaults();
  calls.length = 0;
}

// One Safari call as the native module makes it: a fresh result object, after delayMs, or
// never. A call given up on by timeoutMs lets go of its timer, as the native call does.
function ask(name) {
  const { answer: set, delayMs } = answers[name];
  let timer;
  const call = new Promise((resolve) => {
    if (set === NEVER) return;
    const result = set === notAsked ? notAsked : { ok: set.ok, enabled: set.enabled };
    timer = setTimeout(resolve, delayMs, result);
  });
  Object.defineProperty(call, letGoProperty, { value: () => timer?.unref() });
  return call;
}

function register(...args) {
  calls.push({ name: 'register', args });
  return answers.register;
}

function openSettings(options, ...rest) {
  calls.push({ name: 'openSettings', args: [options, ...rest] });
  const timeoutMs = timeoutOf(options);
  return settleWithin(ask('openSettings'), timeoutMs);
}

function status(options, ...rest) {
  calls.push({ name: 'status', args: [options, ...rest] });
  const timeoutMs = timeoutOf(options);
  return settleWithin(ask('status'), timeoutMs);
}

module.exports = { register, openSettings, status, answer, calls, reset, NEVER };
