'use strict';
// The package as the desktop application gets it: built with its own build script, packed from
// this folder, installed offline into an empty project, and used there through require() and
// import.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const packageDir = path.resolve(__dirname, '..', '..');
const testsDir = path.join(packageDir, 'tests');
const { PLOVANE_VERSION: version, PLOVANE_BUILD_DIR: buildDir, PLOVANE_NPM: npm } = process.env;
assert.ok(version && buildDir && npm, 'PLOVANE_VERSION, PLOVANE_BUILD_DIR and PLOVANE_NPM are needed');
const prebuild = `prebuilds/${process.platform}-${process.arch}/plovane-safari.node`;
const extensionId = 'com.plovane.desktop.safari';

let work;  // everything this file makes
let app;  // the scratch project that installed the package
let packed;  // what npm pack reported

// Runs a program to its end; the time limit only keeps a broken package from hanging the suite.
function run(program, args, { cwd = app, env = {} } = {}) {
  // Without this runner's own context, which would make a nested test run report to it.
  const { NODE_TEST_CONTEXT, ...inherited } = process.env;
  const result = spawnSync(program, args, {
    cwd,
    env: { ...inherited, npm_config_cache: path.join(work, 'npm-cache'), ...env },
    encoding: 'utf8',
    timeout: 180_000,
  });
  assert.equal(result.error, undefined, String(result.error));
  return result;
}

function runOk(program, args, options) {
  const result = run(program, args, options);
  assert.equal(result.status, 0, `${program} ${args.join(' ')}:\n${result.stdout}\n${result.stderr}`);
  return result;
}

// Runs `script` with node in the scratch project; it prints JSON, which is returned parsed.
function runInApp(script, env) {
  const result = runOk(process.execPath, ['-e', script], { env });
  assert.equal(result.stderr, '');
  return JSON.parse(result.stdout);
}

before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'plovane-safari-package-'));
  const stage = path.join(work, 'package');
  fs.cpSync(packageDir, stage, {
    recursive: true,
    filter: (source) => !['node_modules', 'prebuilds'].includes(path.basename(source)),
  });
  runOk(process.execPath, [path.join(stage, 'scripts', 'build-module.js')],
    { cwd: stage, env: { PLOVANE_BUILD_DIR: buildDir } });
  [packed] = JSON.parse(runOk(npm, ['pack', '--json', '--pack-destination', work],
    { cwd: stage }).stdout);

  app = path.join(work, 'app');
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'),
    JSON.stringify({ name: 'scratch-app', version: '0.0.0', private: true }));
  runOk(npm, ['install', '--offline', '--no-audit', '--no-fund', '--loglevel=error',
    path.join(work, packed.filename)]);

  fs.mkdirSync(path.join(app, 'test'));
  for (const file of fs.readdirSync(testsDir).filter((name) => name.endsWith('.js'))) {
    fs.copyFileSync(path.join(testsDir, file), path.join(app, 'test', file));
  }
  fs.cpSync(path.join(__dirname, 'app'), app, { recursive: true });
  fs.cpSync(path.join(__dirname, 'types'), path.join(app, 'types'), { recursive: true });
});

after(() => fs.rmSync(work, { recursive: true, force: true }));

test('the tarball holds the entries, the declarations and the built module, at the project version', () => {
  assert.deepEqual(packed.files.map((file) => file.path).sort(), [
    'README.md', 'calls.js', 'index.d.mts', 'index.d.ts', 'index.js', 'index.mjs', 'package.json',
    prebuild, 'scripts/check-registry.js', 'testing.d.mts', 'testing.d.ts', 'testing.js',
    'testing.mjs',
  ]);
  assert.equal(packed.name, 'plovane-safari');
  assert.equal(packed.version, version);
  const lock = JSON.parse(fs.readFileSync(path.join(packageDir, 'package-lock.json'), 'utf8'));
  assert.equal(lock.version, version);
  assert.equal(lock.packages[''].version, version);
  const installed = path.join(app, 'node_modules', 'plovane-safari');
  assert.ok(fs.readFileSync(path.join(installed, prebuild))
    .equals(fs.readFileSync(path.join(buildDir, 'bin', 'plovane-safari.node'))));
});

test('the module tests pass through require() and through import', async (t) => {
  const files = ['exports', 'safari', 'process'].map((name) => `test/${name}.test.js`);
  for (const load of ['require', 'import']) {
    await t.test(load, () => {
      const result = run(process.execPath, ['--test', ...files], { env: { PLOVANE_SAFARI_LOAD: load } });
      assert.equal(result.status, 0, result.stdout.slice(-4000));
      const count = (name) => Number(result.stdout.match(new RegExp(`^# ${name} (\\d+)$`, 'm'))?.[1]);
      assert.ok(count('tests') > 0 && count('pass') === count('tests'), result.stdout.slice(-400));
    });
  }
});

test('the functions are ordinary properties, the same through require() and import', () => {
  const shape = runInApp(`(async () => {
    const required = require('plovane-safari');
    const imported = await import('plovane-safari');
    process.stdout.write(JSON.stringify({
      keys: Object.keys(required),
      descriptors: Object.values(Object.getOwnPropertyDescriptors(required))
        .map(({ writable, enumerable, configurable }) => [writable, enumerable, configurable]),
      importedNames: Object.keys(imported).sort(),
      sameObject: imported.default === required,
    }));
  })()`);
  assert.deepEqual(shape, {
    keys: ['register', 'openSettings', 'status'],
    descriptors: Array(3).fill([true, true, true]),
    importedNames: ['default', 'openSettings', 'register', 'status'],
    sameObject: true,
  });
});

test("an application's test replaces status() with a stub", () => {
  const result = run(process.execPath, ['--test', 'extension.test.js']);
  assert.equal(result.status, 0, result.stdout.slice(-4000));
});

test("the application's tests run on the test double, with the native module or without it", () => {
  const result = run(process.execPath, ['--test', 'double.test.js']);
  assert.equal(result.status, 0, result.stdout.slice(-4000));
  // A project whose package has no module at all (any machine but the one it was built for).
  const bare = path.join(work, 'double-only');
  const installed = path.join(bare, 'node_modules', 'plovane-safari');
  fs.cpSync(path.join(app, 'node_modules', 'plovane-safari'), installed, { recursive: true });
  fs.rmSync(path.join(installed, 'prebuilds'), { recursive: true });
  fs.copyFileSync(path.join(app, 'double.test.js'), path.join(bare, 'double.test.js'));
  const bareRun = run(process.execPath, ['--test', 'double.test.js'], { cwd: bare });
  assert.equal(bareRun.status, 0, bareRun.stdout.slice(-4000));
});

test('one package holds modules of several architectures, and only the right file is placed', () => {
  // Another architecture's module, asked of a build folder configured for this one: refused.
  const other = process.arch === 'x64' ? 'arm64' : 'x64';
  const stage = path.join(work, 'package');
  const refused = run(process.execPath, [path.join(stage, 'scripts', 'build-module.js'), '--arch', other],
    { cwd: stage, env: { PLOVANE_BUILD_DIR: buildDir } });
  assert.equal(refused.status, 1);
  assert.match(refused.stderr, new RegExp(`is built for ${process.arch}, not ${other}`));
  const otherPrebuild = `prebuilds/${process.platform}-${other}/plovane-safari.node`;
  assert.ok(!fs.existsSync(path.join(stage, otherPrebuild)));

  // Modules side by side are all packed; the package loads the running machine's.
  const several = path.join(work, 'several');
  fs.cpSync(stage, several, { recursive: true });
  fs.mkdirSync(path.dirname(path.join(several, otherPrebuild)), { recursive: true });
  fs.writeFileSync(path.join(several, otherPrebuild), 'not for this machine');
  const [multi] = JSON.parse(runOk(npm, ['pack', '--json', '--dry-run'], { cwd: several }).stdout);
  const paths = multi.files.map((file) => file.path);
  assert.ok(paths.includes(prebuild) && paths.includes(otherPrebuild), paths.join(' '));
  const loaded = runOk(process.execPath, ['-e',
    `process.stdout.write(String(typeof require(${JSON.stringify(several)}).status))`], { cwd: several });
  assert.equal(loaded.stdout, 'function');
});

test('publishing refuses the public registry and goes to the one named', () => {
  const installed = path.join(app, 'node_modules', 'plovane-safari');
  const check = path.join(installed, 'scripts', 'check-registry.js');
  for (const [registry, status] of [
    [undefined, 1], ['https://registry.npmjs.org/', 1], ['https://npm.example.internal/', 0],
  ]) {
    const env = registry === undefined ? {} : { npm_config_registry: registry };
    const { npm_config_registry: inherited, ...rest } = process.env;
    const result = spawnSync(process.execPath, [check],
      { env: { ...rest, ...env }, encoding: 'utf8' });
    assert.equal(result.status, status, `${registry}: ${result.stderr}`);
  }
  const manifest = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8'));
  assert.equal(manifest.private, undefined);
  assert.equal(manifest.scripts.prepublishOnly, 'node scripts/check-registry.js');
});

test('without its built module the package says where it looked and how to build it', () => {
  const bare = path.join(work, 'bare');
  const installed = path.join(bare, 'node_modules', 'plovane-safari');
  fs.cpSync(path.join(app, 'node_modules', 'plovane-safari'), installed, { recursive: true });
  fs.rmSync(path.join(installed, 'prebuilds'), { recursive: true });
  const expected = path.join(installed, prebuild);
  const report = 'process.stdout.write(JSON.stringify({ message: error.message, code: error.code }))';
  for (const [name, args] of [
    ['require', ['-e', `try { require('plovane-safari'); } catch (error) { ${report}; }`]],
    ['import', ['--input-type=module', '-e',
      `try { await import('plovane-safari'); } catch (error) { ${report}; }`]],
  ]) {
    const { message, code } = JSON.parse(runOk(process.execPath, args, { cwd: bare }).stdout);
    assert.equal(code, 'MODULE_NOT_FOUND', name);
    assert.ok(message.includes(` ${expected}: `), `${name}: ${message}`);
    assert.match(message, /"npm run build"/, name);
  }
});

// Asks Safari through the package with `calls` ([function, options] in turn) and prints each
// result with how long it took; ends node itself only when `exit` is set.
function askScript(calls, { exit }) {
  return `(async () => {
    const plovane = require('plovane-safari');
    const results = [];
    for (const [name, options] of ${JSON.stringify(calls)}) {
      const start = performance.now();
      const result = await plovane[name](options);
      results.push({ result, ms: performance.now() - start });
    }
    process.stdout.write(JSON.stringify(results));
    ${exit ? 'process.exit(0);' : ''}
  })()`;
}

function safariState(state) {
  const dir = fs.mkdtempSync(path.join(work, 'safari-'));
  const file = path.join(dir, 'state.json');
  const log = path.join(dir, 'requests.log');
  fs.writeFileSync(file, JSON.stringify({ requestLog: log, ...state }));
  return { env: { PLOVANE_SAFARI_STANDIN: file }, requests: () => fs.readFileSync(log, 'utf8') };
}

test('timeoutMs: a call Safari does not answer in time resolves with false', () => {
  // A generous margin: the machine runs other tests meanwhile.
  const limit = 200;
  const margin = 1500;
  const never = safariState({ neverAnswer: true, extensions: { [extensionId]: { enabled: true } } });
  const results = runInApp(askScript(
    [['status', { timeoutMs: limit }], ['openSettings', { timeoutMs: limit }]], { exit: true }),
  never.env);
  for (const { result, ms } of results) {
    assert.equal(result, false);
    assert.ok(ms >= limit - 1 && ms < limit + margin, `settled after ${ms} ms`);
  }
  assert.equal(never.requests(), `getState ${extensionId}\nshowPreferences ${extensionId}\n`);

  // A call that timed out keeps nothing alive: node ends by itself, before Safari answers late
  // or without any answer at all, and the late answer is dropped.
  for (const state of [{ delayMs: 5000 }, { neverAnswer: true }]) {
    const late = safariState({ ...state, extensions: { [extensionId]: { enabled: true } } });
    const started = performance.now();
    const [{ result, ms }] = runInApp(askScript([['status', { timeoutMs: 100 }]], { exit: false }),
      late.env);
    assert.equal(result, false);
    assert.ok(ms < 100 + margin, `settled after ${ms} ms`);
    assert.ok(performance.now() - started < 4000, `node ran ${performance.now() - started} ms`);
  }
});

test('timeoutMs: an answer in time, or no time limit, gives what Safari says', () => {
  const answers = safariState({ extensions: { [extensionId]: { enabled: true } } });
  const started = performance.now();
  const results = runInApp(askScript([
    ['status', { timeoutMs: 30_000 }],
    ['openSettings', { timeoutMs: 30_000 }],
    ['status', {}],
    ['status', { timeoutMs: undefined }],
    ['status', 'not options'],
  ], { exit: false }), answers.env);
  assert.deepEqual(results.map(({ result }) => result), [
    { ok: true, enabled: true }, { ok: true, enabled: false },
    { ok: true, enabled: true }, { ok: true, enabled: true }, { ok: true, enabled: true },
  ]);
  // The timers went with the answers: node did not wait for them to run out.
  assert.ok(performance.now() - started < 15_000);
});

test('timeoutMs that no timer can hold throws before Safari is asked', () => {
  const quiet = safariState({ extensions: { [extensionId]: { enabled: true } } });
  const thrown = runInApp(`
    const plovane = require('plovane-safari');
    const cases = [['x', 'TypeError'], [null, 'TypeError'], [-1, 'RangeError'], [NaN, 'RangeError'],
      [Infinity, 'RangeError'], [2 ** 31, 'RangeError']];
    const seen = [];
    for (const [timeoutMs, expected] of cases) {
      for (const name of ['status', 'openSettings']) {
        try { plovane[name]({ timeoutMs }); seen.push([name, String(timeoutMs), 'returned']); }
        catch (error) { if (error.name !== expected) seen.push([name, String(timeoutMs), error.name]); }
      }
    }
    process.stdout.write(JSON.stringify(seen));`, quiet.env);
  assert.deepEqual(thrown, []);
  assert.throws(() => quiet.requests(), { code: 'ENOENT' });
});

test('the declarations accept the intended use and refuse the mistakes', () => {
  // One compiler run over both: the intended use must give no error, each marked line of the
  // mistakes exactly its own.
  const tsc = path.join(packageDir, 'node_modules', 'typescript', 'bin', 'tsc');
  const result = run(process.execPath, [tsc, '-p', 'types/tsconfig.json', '--pretty', 'false']);
  assert.notEqual(result.status, 0);
  const expected = fs.readFileSync(path.join(app, 'types', 'misuse.mts'), 'utf8').split('\n')
    .flatMap((line, index) => {
      const marked = line.match(/\/\/ error (TS\d+)$/);
      return marked ? [`types/misuse.mts:${index + 1} ${marked[1]}`] : [];
    });
  const reported = [...result.stdout.matchAll(/^(\S+)\((\d+),\d+\): error (TS\d+)/gm)]
    .map(([, file, line, code]) => `${file}:${line} ${code}`);
  assert.equal(expected.length, 3);
  assert.deepEqual(reported, expected, result.stdout);
});
