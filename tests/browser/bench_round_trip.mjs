// Median time of one sendNativeMessage round trip, measured inside the extension's service
// worker, with the host started by the browser for every call: plovane-native-host answering a
// ping through the desktop stand-in, against a trivial echo host in C, interleaved in one run.
// Also the round trip of one message on a port that is already open (no host start).
//
//   node bench_round_trip.mjs BIN_DIR ECHO_HOST [CALLS]

import fs from 'node:fs';
import path from 'node:path';

import { Browser, makeExtension, makeTempDir, newRunTag, registerHost, startStandin } from './harness.mjs';

const [binDir, echoHost, callsText = '40'] = process.argv.slice(2);
if (!binDir || !echoHost) {
  console.error('usage: node bench_round_trip.mjs BIN_DIR ECHO_HOST [CALLS]');
  process.exit(2);
}
const calls = Number(callsText);
const host = path.join(binDir, 'plovane-native-host');
const standinProgram = path.join(binDir, 'plovane-desktop-standin');
for (const file of [host, standinProgram, echoHost]) {
  if (!fs.existsSync(file)) {
    console.error(`missing ${file}: build first`);
    process.exit(1);
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const root = makeTempDir('bench');
const tag = newRunTag();
let browser;
let standin;
try {
  const dataDir = path.join(root, 'data');
  fs.mkdirSync(dataDir);
  const extensionDir = path.join(root, 'extension');
  const extensionId = makeExtension(extensionDir);
  const userDataDir = path.join(root, 'profile');
  registerHost(userDataDir, { name: 'com.plovane.native_host', hostPath: host, extensionId });
  registerHost(userDataDir, { name: 'com.plovane.echo_host', hostPath: echoHost, extensionId });
  standin = await startStandin(standinProgram, { root, dataDir, token: 'bench-token', tag });
  browser = await Browser.start({
    root, extensionDir, extensionId, userDataDir, tag, env: { PLOVANE_USER_DATA_DIR: dataDir },
  });

  const message = { id: 'bench', route: '/ping' };
  const expect = (result, what) => {
    if (!result.reply) throw new Error(`${what}: ${JSON.stringify(result)}`);
    return result.ms;
  };
  const oneShot = { host: [], echo: [] };
  for (let i = 0; i < 3; ++i) {  // warm-up: the first starts pay for cold caches
    expect(await browser.send('com.plovane.native_host', message), 'host');
    expect(await browser.send('com.plovane.echo_host', message), 'echo');
  }
  for (let i = 0; i < calls; ++i) {
    oneShot.host.push(expect(await browser.send('com.plovane.native_host', message), 'host'));
    oneShot.echo.push(expect(await browser.send('com.plovane.echo_host', message), 'echo'));
  }

  const onPort = { host: [], echo: [] };
  const hostPort = await browser.openPort('com.plovane.native_host');
  const echoPort = await browser.openPort('com.plovane.echo_host');
  for (let i = 0; i < calls + 3; ++i) {
    const h = expect(await browser.exchange(hostPort, message), 'host port');
    const e = expect(await browser.exchange(echoPort, message), 'echo port');
    if (i >= 3) {
      onPort.host.push(h);
      onPort.echo.push(e);
    }
  }
  await browser.closePort(hostPort);
  await browser.closePort(echoPort);

  const row = (label, figures) => {
    const h = median(figures.host);
    const e = median(figures.echo);
    console.log(`${label.padEnd(34)} host ${h.toFixed(2).padStart(8)} ms   echo ${e.toFixed(2).padStart(8)} ms   ratio ${(h / e).toFixed(2)}`);
  };
  console.log(`sendNativeMessage round trip, median of ${calls} calls each, interleaved`);
  row('host started per call', oneShot);
  row('one message on an open port', onPort);
} finally {
  await browser?.close();
  await standin?.stop();
  fs.rmSync(root, { recursive: true, force: true });
}
