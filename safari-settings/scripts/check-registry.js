'use strict';
// Runs before "npm publish": refuses the public registry, so that the package goes only to the
// registry the team names (npm publish --registry URL, or registry=URL in an .npmrc).
// Exit status 0 to go on, 1 to stop the publication.

const publicRegistries = ['registry.npmjs.org', 'registry.yarnpkg.com'];

const registry = process.env.npm_config_registry || 'https://registry.npmjs.org/';
let host;
try {
  host = new URL(registry).hostname;
} catch {
  host = '';
}
if (!host || publicRegistries.includes(host)) {
  process.stderr.write(`plovane-safari: not publishing to ${registry || 'no registry'}: this ` +
    'package is for your own registry; name it with --registry URL or registry=URL in .npmrc\n');
  process.exitCode = 1;
}
