// A real OpenSSH server on 127.0.0.1 for the tests of several machines: its
// own host key, one authorised test key, key login only, and a ForceCommand
// wrapper that runs what the client asked for with HOME set to a "remote"
// home folder of the test's own (no system user is added). The client side
// gets its own configuration and known-hosts file through a small wrapper
// for TINKERHOLT_SSH: OpenSSH finds ~/.ssh through the password database,
// not $HOME, so nothing here reads or writes this machine's ~/.ssh.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

export const SSHD = '/usr/sbin/sshd';

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Why the server cannot run here, or null.
export function sshdMissing() {
  if (!fs.existsSync(SSHD)) return 'openssh-server is not installed (script/bootstrap installs it)';
  if (process.getuid() !== 0 && !fs.existsSync('/run/sshd')) return 'sshd needs /run/sshd, which only root can make';
  return null;
}

// The processes from `pid` up to the first that is not sshd, nearest first.
function sshdChain(pid) {
  const out = [];
  for (let at = pid; at > 1 && out.length < 16;) {
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${at}/stat`, 'utf8');
    } catch {
      break;
    }
    const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (comm === 'sshd') out.push(at);
    at = ppid;
  }
  return out;
}

// Starts the server. `hosts` are the names the client configuration gives
// it; `path` is put first on the remote PATH.
export async function startSshd({ dir, remoteHome, hosts = ['devbox'], remotePath = [] }) {
  fs.mkdirSync(dir, { recursive: true });
  fs.mkdirSync(remoteHome, { recursive: true });
  // The privilege separation folder that the Debian service makes at boot.
  if (process.getuid() === 0) fs.mkdirSync('/run/sshd', { recursive: true, mode: 0o755 });
  const key = (name) => {
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', name, '-f', path.join(dir, name)]);
    return fs.readFileSync(path.join(dir, `${name}.pub`), 'utf8').trim();
  };
  const hostKey = key('host_key');
  const clientKey = key('client_key');
  fs.writeFileSync(path.join(dir, 'authorized_keys'), `${clientKey}\n`, { mode: 0o600 });
  const pids = path.join(dir, 'sessions');
  fs.writeFileSync(
    path.join(dir, 'force-command'),
    [
      '#!/bin/sh',
      `echo $$ >> '${pids}'`,
      `export HOME='${remoteHome}'`,
      `export PATH='${[...remotePath, '/usr/local/bin:/usr/bin:/bin'].join(':')}'`,
      'exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"',
      '',
    ].join('\n'),
    { mode: 0o755 },
  );
  const port = await freePort();
  const user = execFileSync('id', ['-un'], { encoding: 'utf8' }).trim();
  fs.writeFileSync(
    path.join(dir, 'sshd_config'),
    [
      `ListenAddress 127.0.0.1:${port}`,
      `HostKey ${path.join(dir, 'host_key')}`,
      `AuthorizedKeysFile ${path.join(dir, 'authorized_keys')}`,
      'PubkeyAuthentication yes',
      'PasswordAuthentication no',
      'KbdInteractiveAuthentication no',
      'PermitRootLogin prohibit-password',
      'UsePAM no',
      // The test's folders live below /tmp, which others may write.
      'StrictModes no',
      `PidFile ${path.join(dir, 'sshd.pid')}`,
      `ForceCommand ${path.join(dir, 'force-command')}`,
      'LogLevel ERROR',
      '',
    ].join('\n'),
  );
  fs.writeFileSync(
    path.join(dir, 'known_hosts'),
    `[127.0.0.1]:${port} ${hostKey.split(' ').slice(0, 2).join(' ')}\n`,
  );
  fs.writeFileSync(
    path.join(dir, 'ssh_config'),
    [
      `Host ${hosts.join(' ')}`,
      '  HostName 127.0.0.1',
      `  Port ${port}`,
      `  User ${user}`,
      `  IdentityFile ${path.join(dir, 'client_key')}`,
      '  IdentitiesOnly yes',
      `  UserKnownHostsFile ${path.join(dir, 'known_hosts')}`,
      '  GlobalKnownHostsFile /dev/null',
      '  ConnectTimeout 5',
      '',
    ].join('\n'),
  );
  const ssh = path.join(dir, 'ssh');
  fs.writeFileSync(ssh, `#!/bin/sh\nexec ssh -F '${path.join(dir, 'ssh_config')}' "$@"\n`, { mode: 0o755 });

  const server = { port, ssh, dir, proc: null, stderr: '' };
  server.start = async () => {
    const proc = spawn(SSHD, ['-D', '-e', '-f', path.join(dir, 'sshd_config')], { stdio: ['ignore', 'ignore', 'pipe'] });
    proc.stderr.on('data', (d) => (server.stderr += d));
    server.proc = proc;
    server.exited = new Promise((resolve) => proc.on('exit', resolve));
    // Listening once a connection is taken.
    for (let i = 0; i < 200; ++i) {
      const ok = await new Promise((resolve) => {
        const s = net.connect(port, '127.0.0.1', () => {
          s.destroy();
          resolve(true);
        });
        s.on('error', () => resolve(false));
      });
      if (ok) return;
      if (proc.exitCode !== null) throw new Error(`sshd exited: ${server.stderr}`);
      await new Promise((r) => setTimeout(r, 25));
    }
    throw new Error(`sshd did not listen: ${server.stderr}`);
  };
  // Ends the server and every connection it serves, as a machine that goes
  // away would.
  server.stop = async () => {
    if (server.proc && server.proc.exitCode === null) {
      server.proc.kill('SIGKILL');
      await server.exited;
    }
    let sessions = [];
    try {
      sessions = fs.readFileSync(pids, 'utf8').split('\n').filter(Boolean).map(Number);
    } catch {
      // No session was ever opened.
    }
    for (const pid of sessions) {
      for (const sshd of sshdChain(pid)) {
        try {
          process.kill(sshd, 'SIGKILL');
        } catch {
          // Gone already.
        }
      }
    }
  };
  await server.start();
  return server;
}
