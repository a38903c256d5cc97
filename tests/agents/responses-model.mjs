// A scripted stand-in for the Responses API on 127.0.0.1, for running the
// real Codex CLI offline. Each call (`POST /v1/responses`) is handed to the
// script with the conversation so far; the reply is streamed as server-sent
// events, one output item after the other. Calls that are not the session's
// own turn (Codex asks for a title, say) get a short plain answer.
import http from 'node:http';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const send = (res, data) => res.write(`event: ${data.type}\ndata: ${JSON.stringify(data)}\n\n`);

let nextId = 1;

// What the script gets for each call: the request, how many calls came
// before, the newest user text and the outputs of the calls it answers.
function describe(body, turn) {
  const input = Array.isArray(body.input) ? body.input : [];
  const lastUser = input
    .filter((i) => i.role === 'user')
    .flatMap((i) => (Array.isArray(i.content) ? i.content : []))
    .filter((c) => typeof c.text === 'string' && !c.text.startsWith('<'))
    .at(-1)?.text;
  const outputs = [];
  for (let i = input.length - 1; i >= 0 && input[i].type === 'function_call_output'; i--) outputs.unshift(input[i]);
  return { body, turn, lastUser: lastUser ?? '', outputs };
}

// Streams `reply`: { text, call: { cmd, escalate }, usage, delayMs, hang }.
async function stream(res, reply) {
  const closed = new Promise((r) => res.on('close', r));
  const wait = (ms) => Promise.race([sleep(ms), closed]);
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  const id = `resp_${nextId++}`;
  send(res, { type: 'response.created', response: { id } });
  if (reply.delayMs) await wait(reply.delayMs);
  if (reply.hang) await closed;
  if (res.destroyed) return;
  const items = [];
  if (reply.text !== undefined) {
    const itemId = `msg_${nextId++}`;
    const item = { type: 'message', id: itemId, role: 'assistant', content: [] };
    send(res, { type: 'response.output_item.added', output_index: items.length, item });
    send(res, { type: 'response.output_text.delta', item_id: itemId, output_index: items.length, content_index: 0, delta: reply.text });
    item.content = [{ type: 'output_text', text: reply.text, annotations: [] }];
    items.push(item);
  }
  if (reply.call) {
    const args = { cmd: reply.call.cmd };
    if (reply.call.escalate) {
      args.sandbox_permissions = 'require_escalated';
      args.justification = reply.call.why ?? 'The command needs it.';
    }
    const item = {
      type: 'function_call',
      id: `fc_${nextId++}`,
      call_id: `call_${nextId++}`,
      name: 'exec_command',
      arguments: JSON.stringify(args),
      status: 'completed',
    };
    send(res, { type: 'response.output_item.added', output_index: items.length, item });
    items.push(item);
  }
  items.forEach((item, i) => send(res, { type: 'response.output_item.done', output_index: i, item }));
  const usage = { input_tokens: 1000, output_tokens: 10, ...reply.usage };
  send(res, {
    type: 'response.completed',
    response: {
      id,
      output: items,
      usage: {
        input_tokens: usage.input_tokens,
        input_tokens_details: { cached_tokens: 0 },
        output_tokens: usage.output_tokens,
        output_tokens_details: { reasoning_tokens: 0 },
        total_tokens: usage.input_tokens + usage.output_tokens,
      },
    },
  });
  res.end();
}

// Starts the server; `script(call)` returns the reply of each of the
// session's calls. Resolves to { port, calls, close }.
export async function startResponses(script) {
  const calls = [];
  let turn = 0;
  const server = http.createServer((req, res) => {
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (c) => (raw += c));
    req.on('end', async () => {
      if (req.method !== 'POST' || !req.url.endsWith('/responses')) {
        res.writeHead(404).end();
        return;
      }
      let body;
      try {
        body = JSON.parse(raw);
      } catch {
        res.writeHead(400).end();
        return;
      }
      // Codex's own side calls (a title for the terminal) carry no tools.
      const side = !Array.isArray(body.tools) || body.tools.length === 0;
      const call = describe(body, side ? -1 : turn++);
      calls.push(call);
      const reply = side ? { text: 'Scripted title' } : await script(call);
      await stream(res, reply ?? { text: 'Done.' });
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    calls,
    close: () => new Promise((r) => server.close(r)),
  };
}
