#!/usr/bin/env node
// Several machines in one village, measured on this one.
//
// cost: what 10 hosts with 200 sessions each add to `tinkerholt serve` while
//   nothing changes: the server's CPU over a window of seconds with one tab
//   connected, without hosts and then with them. Each host's feed is this
//   build's `tinkerholt feed` on a home folder of its own, reached through a
//   stand-in for ssh that starts it directly (`direct`), or through a real
//   OpenSSH server on 127.0.0.1 (`ssh`; the ssh clients then count as local
//   cost, the server and the feeds as the hosts' own).
// latency: from a line appended on a host to its card changing in Chromium,
//   through the real OpenSSH server, against the same for a session of this
//   machine. Prints the median and the 95th percentile of each.
//
//   node bench/hosts.mjs cost [seconds=30] [direct|ssh]
//   node bench/hosts.mjs latency [appends=100]
//
// Needs build/tinkerholt (or TINKERHOLT_BUILD_DIR); `ssh` and `latency` need
// openssh-server (script/bootstrap) and root for sshd's /run/sshd.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { BIN, BUILD, openSocket, request, bearer, launchChromium, startServe, tempDir, writeLine } from '../tests/web/support.mjs';
import { latencyLine, timeAppends, watchCardStates } from './lib/append-latency.mjs';
import { sshdMissing, startSshd } from '../tests/web/sshd.mjs';

const mode = process.argv[2] ?? 'cost';
const TICK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// CPU seconds of a process and of its children that are still running with
// the given program name.
function cpuOf(pid) {
  try {
    const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(f[11]) + Number(f[12])) / TICK;
  } catch {
    return 0;
  }
}
function childrenNamed(pid, name) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid && comm === name) out.push(Number(entry));
    } catch {
      // Gone meanwhile.
    }
  }
  return out;
}

async function measure(pids, seconds) {
  const c0 = pids.map(cpuOf);
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const wall = (Date.now() - t0) / 1000;
  return pids.map((pid, i) => ((cpuOf(pid) - c0[i]) / wall) * 100);
}

// `count` sessions two hours old (asleep, so nothing changes) in `home`.
function sessions(home, count, tag) {
  const old = new Date(Date.now() - 2 * 3600 * 1000).toISOString();
  for (let i = 0; i < count; i++) {
    const id = `${tag}${String(i).padStart(4, '0')}-0000-4000-8000-000000000000`.slice(0, 36);
    writeLine(home, id, `/tmp/th-bench-hosts/${tag}/p${i % 20}`, { timestamp: old });
  }
}

async function cost() {
  const seconds = Number(process.argv[3] ?? 30);
  const via = process.argv[4] ?? 'direct';
  const root = tempDir('th-bench-hosts-');
  const home = path.join(root, 'local');
  sessions(home, 20, 'l');
  const hosts = Array.from({ length: 10 }, (_, i) => `h${i}`);
  for (const h of hosts) sessions(path.join(root, h), 200, h);

  // Each host's program is a wrapper that runs this build's feed in that
  // host's home folder.
  const bin = path.join(root, 'bin');
  fs.mkdirSync(bin);
  for (const h of hosts) {
    fs.writeFileSync(path.join(bin, h), `#!/bin/sh\nHOME='${path.join(root, h)}' exec '${BIN}' "$@"\n`, { mode: 0o755 });
  }
  let ssh;
  let sshd = null;
  if (via === 'ssh') {
    if (sshdMissing()) throw new Error(sshdMissing());
    sshd = await startSshd({ dir: path.join(root, 'ssh'), remoteHome: path.join(root, 'unused'), hosts });
    ssh = sshd.ssh;
  } else {
    // No ssh at all: the last two words are the program and "feed".
    ssh = path.join(root, 'ssh-direct');
    fs.writeFileSync(ssh, '#!/bin/sh\nshift $(($# - 2))\nexec "$1" "$2"\n', { mode: 0o755 });
  }
  const hostsFile = path.join(home, '.config', 'tinkerholt', 'hosts');
  fs.mkdirSync(path.dirname(hostsFile), { recursive: true });
  fs.writeFileSync(path.join(root, 'hosts.off'), hosts.map((h) => `${h} ${path.join(bin, h)}`).join('\n') + '\n');

  const server = await startServe({ home, env: { TINKERHOLT_SSH: ssh } });
  const tab = await openSocket(server);
  await sleep(5000);
  const [alone] = await measure([server.proc.pid], seconds);

  fs.renameSync(path.join(root, 'hosts.off'), hostsFile);
  const end = Date.now() + 60000;
  for (;;) {
    const h = JSON.parse((await request(server, { path: '/api/hosts', headers: bearer(server) })).body);
    if (h.length === hosts.length && h.every((x) => x.state === 'connected' && x.sessions === 200)) break;
    if (Date.now() > end) throw new Error(`hosts never all connected: ${JSON.stringify(h)}`);
    await sleep(250);
  }
  await sleep(5000);
  const clients = childrenNamed(server.proc.pid, via === 'ssh' ? 'ssh' : 'tinkerholt');
  const [withHosts, ...children] = await measure([server.proc.pid, ...clients], seconds);
  const fleet = JSON.parse((await request(server, { path: '/api/fleet', headers: bearer(server) })).body);
  const childCpu = children.reduce((a, b) => a + b, 0);
  console.log(`sessions in the fleet: ${fleet.length} (${hosts.length} hosts x 200 + 20 here), via ${via}`);
  console.log(`serve, no hosts:   ${alone.toFixed(3)} % of one core over ${seconds} s`);
  console.log(`serve, 10 hosts:   ${withHosts.toFixed(3)} % of one core (adds ${(withHosts - alone).toFixed(3)} %; target < 1 %)`);
  if (via === 'ssh') console.log(`the ${clients.length} ssh clients: ${childCpu.toFixed(3)} % together (local too)`);
  else console.log(`the ${clients.length} feeds (the hosts' own cost): ${childCpu.toFixed(3)} % together`);
  tab.close();
  await server.stop();
  if (sshd) await sshd.stop();
  fs.rmSync(root, { recursive: true, force: true });
}

async function latency() {
  const appends = Number(process.argv[3] ?? 100);
  const missing = sshdMissing();
  if (missing) throw new Error(missing);
  const root = tempDir('th-bench-hosts-latency-');
  const home = path.join(root, 'local');
  const remoteHome = path.join(root, 'remote');
  const localId = '3c3c3c3c-1111-4222-8333-444444444444';
  const remoteId = '4d4d4d4d-1111-4222-8333-444444444444';
  for (let i = 0; i < 49; i++) {
    writeLine(home, `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`, `/tmp/th-latency/p${i}`);
    writeLine(remoteHome, `00000000-0000-4000-9000-${String(i).padStart(12, '0')}`, `/tmp/th-latency/r${i}`);
  }
  writeLine(home, localId, '/tmp/th-latency/here');
  writeLine(remoteHome, remoteId, '/tmp/th-latency/there');
  const sshd = await startSshd({ dir: path.join(root, 'ssh'), remoteHome, remotePath: [BUILD] });
  fs.mkdirSync(path.join(home, '.config', 'tinkerholt'), { recursive: true });
  fs.writeFileSync(path.join(home, '.config', 'tinkerholt', 'hosts'), 'devbox\n');
  const server = await startServe({ home, env: { TINKERHOLT_SSH: sshd.ssh } });

  const browser = await launchChromium();
  const page = await browser.newPage();
  await page.goto(server.url);
  await page.locator(`.desk-card[data-id="${remoteId}"]`).waitFor({ timeout: 30000 });
  await watchCardStates(page);
  // The network's round trip to the server (a TCP connection's handshake),
  // and a whole ssh run there for scale.
  const rtt = [];
  const run1 = [];
  for (let i = 0; i < 20; i++) {
    let t0 = process.hrtime.bigint();
    await new Promise((resolve, reject) => {
      const s = net.connect(sshd.port, '127.0.0.1', () => {
        s.destroy();
        resolve();
      });
      s.on('error', reject);
    });
    rtt.push(Number(process.hrtime.bigint() - t0) / 1e6);
    t0 = process.hrtime.bigint();
    execFileSync(sshd.ssh, ['-T', '--', 'devbox', 'true']);
    run1.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }

  async function run(where, h, id, cwd) {
    const took = await timeAppends(page, { home: h, id, cwd, appends, tries: 1000 });
    console.log(`${where}: ${latencyLine(took)}`);
  }
  await run('this machine', home, localId, '/tmp/th-latency/here');
  await run('devbox over ssh', remoteHome, remoteId, '/tmp/th-latency/there');
  rtt.sort((a, b) => a - b);
  run1.sort((a, b) => a - b);
  console.log(`network round trip to devbox: median ${rtt[10].toFixed(2)} ms`);
  console.log(`a whole ssh run to devbox (connect, command, close): median ${run1[10].toFixed(0)} ms (the feed's own connection stays open)`);
  await browser.close();
  await server.stop();
  await sshd.stop();
  fs.rmSync(root, { recursive: true, force: true });
}

if (mode === 'cost') await cost();
else if (mode === 'latency') await latency();
else throw new Error(`no such measure: ${mode} (cost or latency)`);
