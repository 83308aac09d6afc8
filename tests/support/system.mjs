// What JavaScript tests ask the system about other processes, in one place (the counterpart of
// system_calls.h): Linux answers from its process file system; each helper names what macOS
// answers the same question with.

import fs from 'node:fs';

// The process numbers of every running process, this one included. macOS: proc_listallpids(), or
// sysctl CTL_KERN KERN_PROC KERN_PROC_ALL.
export function processIds() {
  return fs.readdirSync('/proc').filter((entry) => /^\d+$/.test(entry)).map(Number);
}

// Process `pid` as { pid, state, ppid, sid, cmdline, environment }, or null once it has ended:
// `state` is one letter (Z: ended, not yet reaped by its parent), `cmdline` its arguments,
// `environment` its NAME=value entries (empty when they are not ours to read). macOS:
// proc_pidinfo(PROC_PIDTBSDINFO) for the state (pbi_status SZOMB), parent and session (getsid),
// sysctl KERN_PROCARGS2 for the arguments and the environment.
export function processInfo(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    // pid (comm) state ppid pgrp session ...: comm may hold spaces and parentheses.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
    let environment = [];
    try {
      environment = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').filter(Boolean);
    } catch {
      // Another user's process: its environment is not ours to read.
    }
    return { pid, state: fields[0], ppid: Number(fields[1]), sid: Number(fields[3]), cmdline, environment };
  } catch {
    return null;  // it ended while we looked
  }
}

// The working directory of process `pid`. macOS: proc_pidinfo(PROC_PIDVNODEPATHINFO),
// pvi_cdir.vip_path.
export function processWorkingDirectory(pid) {
  return fs.readlinkSync(`/proc/${pid}/cwd`);
}
