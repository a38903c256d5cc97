#!/usr/bin/env node
// A stand-in for another machine's `tinkerholt feed`, for benchmarks that
// need many large hosts without their transcripts: greets, sends one list of
// generated sessions (cut into lines of about 1 MiB, as the real feed does),
// then says "again" once a second, answers every command with null, and ends
// when its input closes.
//
//   node fake-feed.mjs HOST SESSIONS [TITLE_CHARS=40]
const [host = 'fake', count = '200', titleChars = '40'] = process.argv.slice(2);
const PIECE = 1 << 20;
const old = Date.now() - 2 * 3600 * 1000;
const title = 'x'.repeat(Math.max(0, Number(titleChars) - 6));

const out = [];
out.push(JSON.stringify({ t: 'hello', program: 'tinkerholt', version: '0.2.0', protocol: 1, host }));
const head = '{"t":"event","event":"fleet-update","seq":1,"payload":[';
let line = head;
let first = true;
for (let i = 0; i < Number(count); i++) {
  const id = `${host}-${i}`;
  const s = JSON.stringify({
    session_id: id, project: `proj${i % 20}`, title: `${i} ${title}`.slice(0, Number(titleChars)),
    cwd: `/w/proj${i % 20}`, branch: 'main', model: 'opus', tool: '',
    state: 'dormant', is_subagent: false, parent: '', last_ms: old - i * 1000, msg_count: 40,
    last_kind: 'assistant_text', waiting_for: '', context_tokens: 61000, context_limit: 200000,
    compacting: false,
  });
  if (!first && line.length + s.length > PIECE) {
    out.push(line + '],"more":true}');
    line = head;
    first = true;
  }
  line += (first ? '' : ',') + s;
  first = false;
}
out.push(line + ']}');
process.stdout.write(out.join('\n') + '\n');

const again = '{"t":"again","event":"fleet-update","seq":1}\n';
const timer = setInterval(() => process.stdout.write(again), 1000);
let input = '';
process.stdin.on('data', (d) => {
  input += d;
  let nl;
  while ((nl = input.indexOf('\n')) >= 0) {
    const command = input.slice(0, nl);
    input = input.slice(nl + 1);
    try {
      const { id } = JSON.parse(command);
      process.stdout.write(JSON.stringify({ t: 'reply', id, ok: true, value: null }) + '\n');
    } catch {
      // Not a command: passed over.
    }
  }
});
process.stdin.on('end', () => clearInterval(timer));
process.stdout.on('error', () => process.exit(0));
