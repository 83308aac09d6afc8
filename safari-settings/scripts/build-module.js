'use strict';
// npm run build [-- --arch ARCH]: builds the native module through the project's CMake, against
// the Node-API headers pinned in this package (node_modules/node-api-headers, from npm ci;
// nothing is fetched), and places it where index.js loads it: prebuilds/<platform>-<ARCH>/.
// Modules already there for other architectures stay, so one package can hold several.
//
// ARCH is node's name for it (x64, arm64); this machine's by default. Another one is cross-built:
// on macOS for that architecture (CMAKE_OSX_ARCHITECTURES), on Linux with the CMake toolchain
// file cmake/toolchains/<gnu triple>.cmake (scripts/install-arm64-deps.sh installs arm64's).
// The module is placed only when its file is built for ARCH.
//
// PLOVANE_BUILD_DIR names the build folder (default: build-package, or build-package-<platform>-
// <ARCH> for another architecture, at the top of the source tree). A folder that holds no build
// yet is configured for the module alone (release, no tests, no benchmarks); one that does is
// built as it is configured. PLOVANE_SOURCE_DIR names the source tree (default: the folder above
// this package).

const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const packageDir = path.resolve(__dirname, '..');
const sourceDir = path.resolve(process.env.PLOVANE_SOURCE_DIR || path.join(packageDir, '..'));
const moduleName = 'plovane-safari.node';

// node's architecture names, with what the build tools call them and the ELF machine number.
const architectures = {
  x64: { osx: 'x86_64', triple: 'x86_64-linux-gnu', elfMachine: 62 },
  arm64: { osx: 'arm64', triple: 'aarch64-linux-gnu', elfMachine: 183 },
};
// Mach-O CPU types: x86_64 and arm64 (the 64-bit flag with the family).
const machCpuTypes = { x64: 0x01000007, arm64: 0x0100000c };

function run(program, args) {
  const result = spawnSync(program, args, { stdio: 'inherit' });
  if (result.error) throw new Error(`${program}: ${result.error.message}`);
  if (result.status !== 0) {
    throw new Error(`${program} ${args.join(' ')} failed (exit status ${result.status ?? result.signal})`);
  }
}

function targetArch(argv) {
  const at = argv.indexOf('--arch');
  if (at < 0) return process.arch;
  const arch = argv[at + 1];
  if (!architectures[arch]) {
    throw new Error(`--arch must be one of ${Object.keys(architectures).join(', ')}, not ${arch}`);
  }
  return arch;
}

// The configure arguments that make the module for `arch` on this machine.
function crossArguments(arch) {
  if (arch === process.arch) return [];
  if (process.platform === 'darwin') return [`-DCMAKE_OSX_ARCHITECTURES=${architectures[arch].osx}`];
  const toolchain = path.join(sourceDir, 'cmake', 'toolchains', `${architectures[arch].triple}.cmake`);
  if (!fs.existsSync(toolchain)) {
    throw new Error(`building for ${arch} needs the toolchain file ${toolchain} and its cross ` +
      `compiler (scripts/install-${arch}-deps.sh)`);
  }
  return [`-DCMAKE_TOOLCHAIN_FILE=${toolchain}`];
}

// The architecture the file was built for, from its header: ELF or Mach-O (64-bit, little endian).
function builtFor(file) {
  const header = Buffer.alloc(20);
  const fd = fs.openSync(file, 'r');
  try {
    fs.readSync(fd, header, 0, header.length, 0);
  } finally {
    fs.closeSync(fd);
  }
  if (header.readUInt32BE(0) === 0x7f454c46) {
    const machine = header.readUInt16LE(18);
    return Object.keys(architectures).find((arch) => architectures[arch].elfMachine === machine);
  }
  if (header.readUInt32LE(0) === 0xfeedfacf) {
    const cpu = header.readUInt32LE(4);
    return Object.keys(machCpuTypes).find((arch) => machCpuTypes[arch] === cpu);
  }
  return undefined;
}

function build() {
  const arch = targetArch(process.argv.slice(2));
  const platformArch = `${process.platform}-${arch}`;
  const buildDir = path.resolve(process.env.PLOVANE_BUILD_DIR ||
    path.join(sourceDir, arch === process.arch ? 'build-package' : `build-package-${platformArch}`));
  if (!fs.existsSync(path.join(buildDir, 'CMakeCache.txt'))) {
    run('cmake', ['-S', sourceDir, '-B', buildDir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release',
      '-DPLOVANE_TESTS=OFF', '-DPLOVANE_BENCH=OFF', ...crossArguments(arch)]);
  }
  run('cmake', ['--build', buildDir, '--target', 'plovane-safari']);

  const built = path.join(buildDir, 'bin', moduleName);
  const found = builtFor(built);
  if (found !== arch) {
    throw new Error(`${built} is built for ${found ?? 'an unknown machine'}, not ${arch}: ` +
      `${buildDir} was configured for another architecture`);
  }
  // Copied beside its place and renamed into it: a process loading the old module never sees
  // half a file.
  const target = path.join(packageDir, 'prebuilds', platformArch, moduleName);
  fs.mkdirSync(path.dirname(target), { recursive: true });
  const partial = `${target}.${process.pid}.tmp`;
  try {
    fs.copyFileSync(built, partial);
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
