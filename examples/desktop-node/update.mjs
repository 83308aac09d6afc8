// The application's side of an update, in plain Node.js (standard library only). The page
// docs/desktop-contract.md ("Updates") describes these steps; this file does them in order:
//
//   1. newJob:          a job folder named by a fresh nonce, <data>/updates/<nonce>/, so that the
//                       new version finds it from the nonce alone;
//   2. (the caller)     stages the signed new bundle at job.stagedApp;
//   3. startUpdater:    writes job.json, starts PlovaneUpdater as its own process, and settles
//                       with "ready" (now quit) or with the updater's failure before ready;
//   4. declareHealthy:  the new version, started with --plovane-updated=<nonce>, writes
//                       healthy.json into that folder;
//   5. collectOutcomes: every start reads the result of an update that ran, then removes its folder.

import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export const UPDATED_PREFIX = '--plovane-updated=';
const NONCE = /^[0-9a-f]{48}$/;
const POLL_MS = 50;

// ---- folders that must be ours ---------------------------------------------------------------

// Another user may have put something at these names first: accept only a real folder (not a
// link) owned by us that nobody else can write, and create it private when it is missing.
function ownFolder(folder) {
  try {
    fs.mkdirSync(folder, { mode: 0o700 });
  } catch (error) {
    if (error.code !== 'EEXIST') throw error;
  }
  const info = fs.lstatSync(folder);
  const uid = process.getuid ? process.getuid() : info.uid;
  if (!info.isDirectory() || info.uid !== uid || (info.mode & 0o022) !== 0) {
    throw new Error(`update folder is not ours: ${folder}`);
  }
  return folder;
}

export function updatesFolder(dataDir) {
  return path.join(dataDir, 'updates');
}

// The job folder of `nonce`; a nonce that is not 48 hex digits names no folder at all.
export function jobFolderOf(dataDir, nonce) {
  if (typeof nonce !== 'string' || !NONCE.test(nonce)) throw new Error('not an update nonce');
  return path.join(updatesFolder(dataDir), nonce);
}

// The nonce given on the command line of a new version, or undefined for an ordinary start.
export function updatedNonce(argv) {
  const argument = argv.find((a) => a.startsWith(UPDATED_PREFIX));
  return argument === undefined ? undefined : argument.slice(UPDATED_PREFIX.length);
}

// ---- 1. the job folder -----------------------------------------------------------------------

export function newJob(dataDir) {
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  ownFolder(updatesFolder(dataDir));
  const nonce = crypto.randomBytes(24).toString('hex');
  const folder = jobFolderOf(dataDir, nonce);
  fs.mkdirSync(folder, { mode: 0o700 });  // new nonce, new folder: fails if anything is there
  return {
    nonce,
    folder,
    jobFile: path.join(folder, 'job.json'),
    stagedApp: path.join(folder, 'stage', 'Plovane.app'),
    ready: path.join(folder, 'ready'),
    result: path.join(folder, 'result.json'),
    // The second result file: beside the job folder, so that it outlives the folder's removal.
    resultFile: path.join(updatesFolder(dataDir), `${nonce}.result.json`),
  };
}

// ---- 3. job file, updater, ready -------------------------------------------------------------

function writePrivate(file, text) {
  const temporary = `${file}.${process.pid}.${crypto.randomBytes(4).toString('hex')}.tmp`;
  fs.writeFileSync(temporary, text, { mode: 0o600, flag: 'wx' });
  try {
    fs.renameSync(temporary, file);
  } catch (error) {
    fs.rmSync(temporary, { force: true });
    throw error;
  }
}

// A result document, or null when there is none (yet) or it does not parse.
export function readResult(file) {
  try {
    const document = JSON.parse(fs.readFileSync(file, 'utf8'));
    return document !== null && typeof document === 'object' && typeof document.success === 'boolean'
      ? document : null;
  } catch {
    return null;
  }
}

// Writes the job file and starts the updater as its own process (its own session, no streams,
// not waited for by node). Settles with { ready: true } once <job>/ready exists: the caller
// must now quit, within 180 s. If the updater ends before that, it failed its checks: settles
// with { ready: false, exitStatus, result }, where result is result.json, or null for a job
// that did not even decode (the exit status is then all there is).
export function startUpdater({ updater, job, app, version, team }) {
  const document = {
    app, stagedApp: job.stagedApp, version, team, parentPid: process.pid,
    nonce: job.nonce, job: job.folder, resultFile: job.resultFile,
  };
  writePrivate(job.jobFile, JSON.stringify(document));

  return new Promise((resolve) => {
    let settled = false;
    let timer;
    const settle = (outcome) => {
      if (settled) return;
      settled = true;
      clearInterval(timer);
      resolve(outcome);
    };
    const child = spawn(updater, [job.jobFile], { detached: true, stdio: 'ignore' });
    child.on('error', () => settle({ ready: false, exitStatus: null, result: null }));
    child.on('exit', (code, signal) => {
      // It may have written the ready file just before it ended: ready wins.
      if (fs.existsSync(job.ready)) return settle({ ready: true });
      settle({ ready: false, exitStatus: code ?? signal, result: readResult(job.result) });
    });
    child.unref();
    timer = setInterval(() => {
      if (fs.existsSync(job.ready)) settle({ ready: true });
    }, POLL_MS);
  });
}

// ---- 4. the new version declares itself healthy ---------------------------------------------

// Every value a string: one number, boolean or null would make the file not count.
export function declareHealthy(dataDir, nonce, version) {
  const folder = jobFolderOf(dataDir, nonce);
  ownFolder(updatesFolder(dataDir));
  ownFolder(folder);
  writePrivate(path.join(folder, 'healthy.json'), JSON.stringify({ nonce, version }));
}

// ---- 5. reading the outcome -------------------------------------------------------------------

// The outcome of every update that got as far as the ready file: the updater writes result.json
// last, a moment after it started this process (the new version after a commit, the old one
// after a rollback), so wait for it up to `waitMs`. Each job folder read is removed, and so is
// its second result file. Folders without a ready file are jobs that failed before it, which
// the application that started them has already handled.
export async function collectOutcomes(dataDir, { waitMs = 10000 } = {}) {
  const folder = updatesFolder(dataDir);
  let names;
  try {
    // Only a folder of ours that nobody else can write: nothing in it was placed by another user.
    ownFolder(folder);
    names = fs.readdirSync(folder).filter((name) => NONCE.test(name));
  } catch {
    return [];
  }
  const outcomes = [];
  const deadline = Date.now() + waitMs;
  for (const nonce of names) {
    const job = path.join(folder, nonce);
    if (!fs.existsSync(path.join(job, 'ready'))) continue;
    let result = readResult(path.join(job, 'result.json'));
    while (result === null && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, POLL_MS));
      result = readResult(path.join(job, 'result.json'));
    }
    if (result === null) continue;  // the updater is still at work, or was killed: next start
    outcomes.push({ nonce, ...result });
    removeJob(dataDir, nonce);
  }
  return outcomes;
}

export function removeJob(dataDir, nonce) {
  fs.rmSync(jobFolderOf(dataDir, nonce), { recursive: true, force: true });
  fs.rmSync(path.join(updatesFolder(dataDir), `${nonce}.result.json`), { force: true });
}
