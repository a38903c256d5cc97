#!/usr/bin/env node
// Several machines in one village, measured on this one.
//
// cost: what 10 hosts with 200 sessions each add to `tinkerholt serve` while
//   nothing changes: the server's CPU over a window of seconds with one tab
//   connected, without hosts and then with them. Each host's feed is this
//   build's `tinkerholt feed` on a home folder of its own, reached through a
//   stand-in for ssh that starts it directly (`direct`), or through a real
//   OpenSSH server on 127.0.0.1 (`ssh`; the ssh clients then count as local
//   cost, the server and the feeds as the hosts' own), or a stand-in feed
//   (`fake`, bench/lib/fake-feed.mjs) that costs the machine next to nothing.
//   The number of sessions here (or a tree that bench/gen_corpus.py wrote)
//   and on each host can be given: a large village at rest is
//   `cost 30 fake 20000 2000`, or with 22,540 generated sessions here:
//     python3 bench/gen_corpus.py --out /tmp/corpus --projects 40 --sessions 500 --huge '' --days 20
//     node bench/hosts.mjs cost 30 fake /tmp/corpus 2000
// latency: from a line appended on a host to its card changing in Chromium,
//   through the real OpenSSH server, against the same for a session of this
//   machine. Prints the median and the 95th percentile of each.
//
// memory: what large hosts cost `serve` in memory and in answering
//   GET /api/fleet: each host a stand-in feed (bench/lib/fake-feed.mjs) that
//   sends that many sessions with titles of that many characters. Prints the
//   server's resident memory (now and at its peak), the size of /api/fleet and
//   the median and slowest of 20 requests for it.
//
//   node bench/hosts.mjs cost [seconds=30] [direct|ssh|fake] [here=20] [each=200]
//   node bench/hosts.mjs latency [appends=100]
//   node bench/hosts.mjs memory [hosts=4] [sessions=20000] [title=3000]
//
// Needs build/tinkerholt (or TINKERHOLT_BUILD_DIR); `ssh` and `latency` need
// openssh-server (script/bootstrap) and root for sshd's /run/sshd.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { BIN, BUILD, ROOT, openSocket, request, bearer, launchChromium, startServe, tempDir, writeLine } from '../tests/web/support.mjs';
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
  const here = process.argv[5] ?? '20';
  const each = Number(process.argv[6] ?? 200);
  const root = tempDir('th-bench-hosts-');
  const home = path.join(root, 'local');
  if (/^\d+$/.test(here)) {
    sessions(home, Number(here), 'l');
  } else {
    // A tree written by bench/gen_corpus.py, used where it lies.
    fs.mkdirSync(path.join(home, '.claude'), { recursive: true });
    fs.symlinkSync(path.resolve(here, 'projects'), path.join(home, '.claude', 'projects'));
  }

  // Each host's program runs this build's feed in that host's home folder,
  // or (fake) a stand-in feed that sends its list and then only "again".
  const feed = path.join(ROOT, 'bench', 'lib', 'fake-feed.mjs');
  const fake = fakeHosts(root, 10, (h) =>
    via === 'fake' ? `exec node '${feed}' ${h} ${each}` : `HOME='${path.join(root, h)}' exec '${BIN}' "$@"`);
  const { hosts } = fake;
  if (via !== 'fake') for (const h of hosts) sessions(path.join(root, h), each, h);
  let ssh = fake.ssh;
  let sshd = null;
  if (via === 'ssh') {
    if (sshdMissing()) throw new Error(sshdMissing());
    sshd = await startSshd({ dir: path.join(root, 'ssh'), remoteHome: path.join(root, 'unused'), hosts });
    ssh = sshd.ssh;
  }

  const server = await startServe({ home, env: { TINKERHOLT_SSH: ssh } });
  const tab = await openSocket(server);
  await tab.next((m) => m.t === 'event' && m.event === 'fleet-update', 600000);
  await sleep(5000);
  const [alone] = await measure([server.proc.pid], seconds);

  writeHostsFile(home, fake.file);
  const strip = await hostsSettled(server, hosts.length, each, 120000);
  if (!strip.every((x) => x.state === 'connected')) throw new Error(`hosts failed: ${JSON.stringify(strip)}`);
  await sleep(5000);
  const clients = childrenNamed(server.proc.pid, { ssh: 'ssh', fake: 'node', direct: 'tinkerholt' }[via]);
  const [withHosts, ...children] = await measure([server.proc.pid, ...clients], seconds);
  const fleet = await (await fetch(`${server.origin}/api/fleet`, { headers: bearer(server) })).json();
  const childCpu = children.reduce((a, b) => a + b, 0);
  console.log(`sessions in the fleet: ${fleet.length} (${hosts.length} hosts x ${each} + ${here} here), via ${via}`);
  console.log(`serve, no hosts:   ${alone.toFixed(3)} % of one core over ${seconds} s`);
  console.log(`serve, 10 hosts:   ${withHosts.toFixed(3)} % of one core (adds ${(withHosts - alone).toFixed(3)} %)`);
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

// Stand-ins for `count` hosts named h0, h1, … whose feeds are what
// `program(host)` runs (a shell command line), reached through a stand-in for
// ssh that runs the program directly. Returns the hosts, the text of a hosts
// file naming them and the ssh to use.
function fakeHosts(root, count, program) {
  const hosts = Array.from({ length: count }, (_, i) => `h${i}`);
  const bin = path.join(root, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  for (const h of hosts) fs.writeFileSync(path.join(bin, h), `#!/bin/sh\n${program(h)}\n`, { mode: 0o755 });
  // No ssh at all: the last two words are the program and "feed".
  const ssh = path.join(root, 'ssh-direct');
  fs.writeFileSync(ssh, '#!/bin/sh\nshift $(($# - 2))\nexec "$1" "$2"\n', { mode: 0o755 });
  const file = hosts.map((h) => `${h} ${path.join(bin, h)}`).join('\n') + '\n';
  return { hosts, file, ssh };
}

function writeHostsFile(home, text) {
  const file = path.join(home, '.config', 'tinkerholt', 'hosts');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

// Waits until every host is connected with `sessions` sessions, or settled
// otherwise (failed); returns the hosts strip.
async function hostsSettled(server, count, sessions, limitMs = 300000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const h = JSON.parse((await request(server, { path: '/api/hosts', headers: bearer(server) })).body);
    const done = (x) => (x.state === 'connected' && x.sessions === sessions) || x.state === 'failed';
    if (h.length === count && h.every(done)) return h;
    if (Date.now() > end) throw new Error(`hosts never settled: ${JSON.stringify(h)}`);
    await sleep(500);
  }
}

// One GET of the server's /api/fleet, read to its end: bytes and milliseconds.
function timedFleet(server) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const req = http.get({ host: '127.0.0.1', port: server.port, path: '/api/fleet',
      headers: { Host: server.host, ...bearer(server) } }, (res) => {
      let bytes = 0;
      res.on('data', (d) => (bytes += d.length));
      res.on('end', () => resolve({ bytes, ms: Number(process.hrtime.bigint() - t0) / 1e6 }));
    });
    req.on('error', reject);
  });
}

function memoryOf(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(status)[1]);
  return { rss: kb('VmRSS') / 1024, peak: kb('VmHWM') / 1024 };
}

async function memory() {
  const count = Number(process.argv[3] ?? 4);
  const sessions = Number(process.argv[4] ?? 20000);
  const titleChars = Number(process.argv[5] ?? 3000);
  const root = tempDir('th-bench-hosts-memory-');
  const home = path.join(root, 'local');
  const feed = path.join(ROOT, 'bench', 'lib', 'fake-feed.mjs');
  const fake = fakeHosts(root, count, (h) => `exec node '${feed}' ${h} ${sessions} ${titleChars}`);
  writeHostsFile(home, fake.file);
  const server = await startServe({ home, env: { TINKERHOLT_SSH: fake.ssh } });
  const t0 = Date.now();
  const strip = await hostsSettled(server, count, sessions);
  const settled = (Date.now() - t0) / 1000;
  await sleep(10000);
  const times = [];
  let bytes = 0;
  for (let i = 0; i < 20; i++) {
    const r = await timedFleet(server);
    times.push(r.ms);
    bytes = r.bytes;
  }
  times.sort((a, b) => a - b);
  const mem = memoryOf(server.proc.pid);
  console.log(`${count} hosts x ${sessions} sessions, titles of ${titleChars} characters; settled in ${settled.toFixed(1)} s`);
  for (const h of strip) console.log(`  ${h.host}: ${h.state}, ${h.sessions} sessions${h.error ? ` (${h.error})` : ''}`);
  console.log(`serve's resident memory: ${mem.rss.toFixed(0)} MB now, ${mem.peak.toFixed(0)} MB at its peak`);
  console.log(`/api/fleet: ${(bytes / 1e6).toFixed(1)} MB; median ${times[10].toFixed(0)} ms, slowest ${times[19].toFixed(0)} ms of 20`);
  await server.stop();
  fs.rmSync(root, { recursive: true, force: true });
}

if (mode === 'cost') await cost();
else if (mode === 'memory') await memory();
else if (mode === 'latency') await latency();
else throw new Error(`no such measure: ${mode} (cost, latency or memory)`);
