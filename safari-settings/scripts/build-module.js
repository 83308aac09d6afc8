'use strict';
// npm run build: builds the native module through the project's CMake, against the Node-API
// headers pinned in this package (node_modules/node-api-headers, from npm ci; nothing is
// fetched), and places it where index.js loads it: prebuilds/<platform>-<arch>/.
//
// PLOVANE_BUILD_DIR names the build folder (default: build-package beside this folder). A folder
// that holds no build yet is configured for the module alone (release, no tests, no benchmarks);
// one that does is built as it is configured.

const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const packageDir = path.resolve(__dirname, '..');
const sourceDir = path.resolve(packageDir, '..');
const buildDir = path.resolve(process.env.PLOVANE_BUILD_DIR || path.join(sourceDir, 'build-package'));
const moduleName = 'plovane-safari.node';
const target = path.join(packageDir, 'prebuilds', `${process.platform}-${process.arch}`, moduleName);

function run(program, args) {
  const result = spawnSync(program, args, { stdio: 'inherit' });
  if (result.error) throw new Error(`${program}: ${result.error.message}`);
  if (result.status !== 0) {
    throw new Error(`${program} ${args.join(' ')} failed (exit status ${result.status ?? result.signal})`);
  }
}

function build() {
  if (!fs.existsSync(path.join(buildDir, 'CMakeCache.txt'))) {
    run('cmake', ['-S', sourceDir, '-B', buildDir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release',
      '-DPLOVANE_TESTS=OFF', '-DPLOVANE_BENCH=OFF']);
  }
  run('cmake', ['--build', buildDir, '--target', 'plovane-safari']);

  // Copied beside its place and renamed into it: a process loading the old module never sees
  // half a file.
  fs.mkdirSync(path.dirname(target), { recursive: true });
  const partial = `${target}.${process.pid}.tmp`;
  try {
    fs.copyFileSync(path.join(buildDir, 'bin', moduleName), partial);
    fs.renameSync(partial, target);
  } finally {
    fs.rmSync(partial, { force: true });
  }
  process.stdout.write(`plovane-safari: built ${target}\n`);
}

try {
  build();
} catch (error) {
  process.stderr.write(`plovane-safari: ${error.message}\n`);
  process.exitCode = 1;
}
