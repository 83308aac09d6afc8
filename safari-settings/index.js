'use strict';
// plovane-safari: registers the desktop application's bundle with the system and asks Safari
// about the Plovane extension. A thin layer over the native module built for this platform and
// architecture: it loads the module, and adds the optional time limit of the Safari calls
// (calls.js). Tests on any machine use the double instead: require('plovane-safari/testing').

const path = require('path');
const { settleWithin, timeoutOf } = require('./calls.js');

const modulePath = path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`,
  'plovane-safari.node');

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
