// A scripted stand-in for the Messages API on 127.0.0.1, for running the real
// Claude Code offline. Each conversation is routed by the API key its
// session was started with (one key per row, so rows run side by side on one
// server); within it a call is the main conversation's, a subagent's (Claude
// Code names the agent in `x-claude-code-agent-id`) or a side call of Claude
// Code's own (a summary, a title), told apart by its system prompt. Replies
// are streamed as the service streams them: server-sent events, one content
// block after the other.
import http from 'node:http';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What a conversation's handler gets for each call.
//   kind       'main', 'subagent' or 'side'
//   agentId    the subagent's id ('' otherwise)
//   body       the request, parsed
//   turn       how many calls of this kind came before (0 for the first)
//   lastUser   the last text of the newest user message
//   results    the tool results the newest user message carries
// It returns a reply: { blocks, usage, delayMs, stopReason, hang } where
// each block is { text }, { thinking } or { tool: NAME, input }; a block may
// carry `ms`, how long its text takes to arrive.
function describe(req, body, counts) {
  const agentId = req.headers['x-claude-code-agent-id'] ?? '';
  const system = JSON.stringify(body.system ?? '');
  const side = !agentId && !/Claude Code, Anthropic's official CLI/.test(system.slice(0, 2000));
  const kind = agentId ? 'subagent' : side ? 'side' : 'main';
  const key = `${kind}:${agentId}`;
  const turn = counts.get(key) ?? 0;
  counts.set(key, turn + 1);
  // The newest user message (Claude Code may send a system message after it).
  const last = body.messages?.findLast((m) => m.role === 'user');
  const items = typeof last?.content === 'string' ? [{ type: 'text', text: last.content }] : (last?.content ?? []);
  // What the user typed comes last, after Claude Code's own notes.
  const lastUser =
    items.filter((c) => c.type === 'text' && !/^(<system-reminder>|# Environment)/.test(c.text)).at(-1)?.text ?? '';
  const results = items.filter((c) => c.type === 'tool_result');
  return { kind, agentId, body, turn, lastUser, results };
}

const event = (res, data) => res.write(`event: ${data.type}\ndata: ${JSON.stringify(data)}\n\n`);

let nextId = 1;

async function stream(res, req, body, reply) {
  const closed = new Promise((r) => res.on('close', r));
  const aborted = () => res.destroyed || res.writableEnded;
  const wait = (ms) => Promise.race([sleep(ms), closed]);
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  const usage = {
    input_tokens: 10,
    cache_creation_input_tokens: 0,
    cache_read_input_tokens: 0,
    output_tokens: 1,
    ...reply.usage,
  };
  const id = `msg_scripted_${nextId++}`;
  event(res, {
    type: 'message_start',
    message: { id, type: 'message', role: 'assistant', model: body.model, content: [], stop_reason: null, stop_sequence: null, usage },
  });
  if (reply.delayMs) await wait(reply.delayMs);
  if (reply.hang) await closed;
  let stop = reply.stopReason ?? 'end_turn';
  let index = 0;
  for (const block of reply.blocks ?? []) {
    if (aborted()) return;
    if (block.thinking !== undefined) {
      event(res, { type: 'content_block_start', index, content_block: { type: 'thinking', thinking: '', signature: '' } });
      await dribble(res, index, 'thinking_delta', 'thinking', block.thinking, block.ms, wait, aborted);
      event(res, { type: 'content_block_delta', index, delta: { type: 'signature_delta', signature: 'c2lnbmVk' } });
    } else if (block.tool) {
      event(res, {
        type: 'content_block_start',
        index,
        content_block: { type: 'tool_use', id: `toolu_scripted_${nextId++}`, name: block.tool, input: {} },
      });
      event(res, {
        type: 'content_block_delta',
        index,
        delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input ?? {}) },
      });
      stop = reply.stopReason ?? 'tool_use';
    } else {
      event(res, { type: 'content_block_start', index, content_block: { type: 'text', text: '' } });
      await dribble(res, index, 'text_delta', 'text', block.text ?? '', block.ms, wait, aborted);
    }
    if (aborted()) return;
    event(res, { type: 'content_block_stop', index });
    index += 1;
  }
  event(res, { type: 'message_delta', delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 12 } });
  event(res, { type: 'message_stop' });
  res.end();
}

// A block's text in a few pieces spread over `ms`.
async function dribble(res, index, type, field, text, ms = 0, wait, aborted) {
  const pieces = ms > 0 ? Math.max(2, Math.ceil(ms / 500)) : 1;
  const size = Math.ceil(text.length / pieces) || 1;
  for (let at = 0; at < Math.max(text.length, 1); at += size) {
    if (aborted()) return;
    event(res, { type: 'content_block_delta', index, delta: { type, [field]: text.slice(at, at + size) } });
    if (ms > 0) await wait(ms / pieces);
  }
}

// Starts the server. `route(key, handler)` gives a conversation its script;
// calls with a key no row named are answered with a short text, and logged.
// `calls` lists every call: its key, kind, agent, turn, and when it came
// and when its answer ended (0 while it runs).
export async function startModel() {
  const routes = new Map();
  const counts = new Map();
  const unrouted = [];
  const calls = [];
  const server = http.createServer((req, res) => {
    let raw = '';
    req.on('data', (d) => (raw += d));
    req.on('end', async () => {
      const url = new URL(req.url, 'http://x');
      let body = {};
      try {
        body = raw ? JSON.parse(raw) : {};
      } catch {
        res.writeHead(400).end();
        return;
      }
      const key = req.headers['x-api-key'] ?? '';
      if (url.pathname === '/v1/messages/count_tokens') {
        // Roughly what the service counts: a token per four characters.
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ input_tokens: Math.ceil(raw.length / 4) }));
        return;
      }
      if (url.pathname !== '/v1/messages' || req.method !== 'POST') {
        unrouted.push(`${req.method} ${req.url}`);
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ type: 'error', error: { type: 'not_found_error', message: 'not here' } }));
        return;
      }
      if (!counts.has(key)) counts.set(key, new Map());
      const call = describe(req, body, counts.get(key));
      const record = { key, kind: call.kind, agentId: call.agentId, turn: call.turn, at: Date.now(), end: 0 };
      calls.push(record);
      res.on('close', () => (record.end = Date.now()));
      const handler = routes.get(key);
      let reply;
      try {
        reply = handler ? await handler(call) : null;
      } catch (err) {
        reply = { blocks: [{ text: `script failed: ${err.message}` }] };
      }
      if (!handler) unrouted.push(`${call.kind} call with an unknown key`);
      reply ??= { blocks: [{ text: 'Done.' }] };
      if (!body.stream) {
        // Not streamed: the whole message at once.
        if (reply.delayMs) await sleep(reply.delayMs);
        const content = (reply.blocks ?? []).map((b) =>
          b.tool ? { type: 'tool_use', id: `toolu_scripted_${nextId++}`, name: b.tool, input: b.input ?? {} } : { type: 'text', text: b.text ?? '' },
        );
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(
          JSON.stringify({
            id: `msg_scripted_${nextId++}`,
            type: 'message',
            role: 'assistant',
            model: body.model,
            content,
            stop_reason: 'end_turn',
            stop_sequence: null,
            usage: { input_tokens: 10, output_tokens: 5, ...reply.usage },
          }),
        );
        return;
      }
      await stream(res, req, body, reply);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    calls,
    unrouted,
    route(key, handler) {
      routes.set(key, handler);
    },
    close() {
      server.closeAllConnections();
      return new Promise((r) => server.close(r));
    },
  };
}
