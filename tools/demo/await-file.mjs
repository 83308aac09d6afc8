// node await-file.mjs PATH [SECONDS]: ends with status 0 once PATH exists, or 1 after SECONDS
// (10 by default). It watches PATH's folder, which must exist, instead of polling: the system
// reports each entry created or renamed in (inotify here, kqueue or FSEvents on macOS).

import fs from 'node:fs';
import path from 'node:path';

const [target, seconds = '10'] = process.argv.slice(2);
if (!target) {
  process.stderr.write('usage: node await-file.mjs PATH [SECONDS]\n');
  process.exit(2);
}

const timer = setTimeout(() => process.exit(1), Number(seconds) * 1000);
// Watching starts before the first look, so that nothing created in between is missed.
let watcher;
try {
  watcher = fs.watch(path.dirname(target), () => check());
} catch (error) {
  process.stderr.write(`await-file: cannot watch ${path.dirname(target)}: ${error.code}\n`);
  process.exit(1);
}
function check() {
  if (!fs.existsSync(target)) return;
  watcher.close();
  clearTimeout(timer);
}
check();
