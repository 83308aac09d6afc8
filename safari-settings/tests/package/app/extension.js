'use strict';
// Application code as the desktop application would write it: it calls through the package's
// object, so its tests can replace the functions there.

const plovane = require('plovane-safari');

async function extensionEnabled() {
  const result = await plovane.status({ timeoutMs: 2000 });
  return result !== false && result.ok && result.enabled;
}

module.exports = { extensionEnabled };
