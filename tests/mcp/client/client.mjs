// Drives kelto-mcp with the MCP TypeScript SDK's own client over standard input and output, as
// an agent's host would. Reads a plan (a JSON file named by the first argument) and prints what
// happened as one JSON document; the test that wrote the plan judges it.
//
// plan: { sessions: [{ command, args, env, calls: [{ name, arguments } | { pause: { ready, go } }],
//                      elicitation?: 'accept' | 'decline' | 'cancel' }],
//         raw: { command, args, env, lines: [text] } }
// Each session: initialize, tools/list (every schema compiled by Ajv), then the calls in turn;
// an answer the SDK refuses is recorded as an error, never the end of the run. A session with
// `elicitation` offers it and answers every request so (recording each in `elicitations`);
// without it, the client offers none. A pause writes the file `ready` and waits until the file
// `go` exists, so that the test can act between two calls. The raw session
// writes lines as they are (a malformed one too), reads one answer per line, closes standard
// input and records the exit status. An argument "$ref:N:ROLE:NAME" becomes the reference of the
// element of that role and name in the snapshot that call N returned (or took after acting).
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import Ajv from 'ajv';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const plan = JSON.parse(readFileSync(process.argv[2], 'utf8'));

function resolve(value, results) {
  if (typeof value === 'string') {
    const m = /^\$ref:(\d+):([^:]*):(.*)$/s.exec(value);
    if (!m) return value;
    const sc = results[Number(m[1])]?.result?.structuredContent ?? {};
    const found = (sc.elements ?? sc.snapshot?.elements ?? []).find((e) => e.role === m[2] && e.name === m[3]);
    return found ? found.ref : value;
  }
  if (Array.isArray(value)) return value.map((v) => resolve(v, results));
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, resolve(v, results)]));
  }
  return value;
}

async function session(s) {
  const out = { results: [], schemaErrors: [], stderr: '', elicitations: [] };
  const transport = new StdioClientTransport({ command: s.command, args: s.args, env: s.env, stderr: 'pipe' });
  transport.stderr?.on('data', (d) => { out.stderr += d.toString(); });
  // The client tells a transport that asks the version it agreed on.
  transport.setProtocolVersion = (v) => { out.protocolVersion = v; };
  const client = new Client({ name: 'kelto-mcp-test', version: '1.0.0' },
    s.elicitation ? { capabilities: { elicitation: {} } } : {});
  if (s.elicitation) {
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
      out.elicitations.push(request.params);
      return s.elicitation === 'accept' ? { action: 'accept', content: {} } : { action: s.elicitation };
    });
  }
  await client.connect(transport);
  out.serverVersion = client.getServerVersion();
  out.capabilities = client.getServerCapabilities();
  const { tools } = await client.listTools();
  out.tools = tools;
  const ajv = new Ajv({ strict: true, allErrors: true });
  for (const t of tools) {
    for (const key of ['inputSchema', 'outputSchema']) {
      if (!t[key]) continue;
      try {
        ajv.compile(t[key]);
      } catch (e) {
        out.schemaErrors.push(`${t.name}.${key}: ${e.message}`);
      }
    }
  }
  for (const c of s.calls) {
    if (c.pause) {
      writeFileSync(c.pause.ready, 'ready\n');
      for (let waited = 0; !existsSync(c.pause.go) && waited < 120000; waited += 20) {
        await new Promise((done) => setTimeout(done, 20));
      }
      continue;
    }
    const started = Date.now();
    try {
      const args = resolve(c.arguments, out.results);
      const result = await client.callTool({ name: c.name, arguments: args }, undefined, { timeout: 120000 });
      out.results.push({ ok: true, result, ms: Date.now() - started });
    } catch (e) {
      out.results.push({ ok: false, error: String(e?.message ?? e), code: e?.code ?? null, ms: Date.now() - started });
    }
  }
  await client.ping();
  out.pinged = true;
  await client.close();
  return out;
}

function raw(r) {
  return new Promise((resolve, reject) => {
    const child = spawn(r.command, r.args, { env: r.env, stdio: ['pipe', 'pipe', 'inherit'] });
    const answers = [];
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (l) => {
      answers.push(JSON.parse(l));
      if (answers.length === r.lines.length) child.stdin.end();
    });
    child.on('error', reject);
    child.on('exit', (code, signal) => resolve({ answers, code, signal }));
    for (const l of r.lines) child.stdin.write(l + '\n');
  });
}

const report = { sessions: [] };
for (const s of plan.sessions) report.sessions.push(await session(s));
if (plan.raw) report.raw = await raw(plan.raw);
process.stdout.write(JSON.stringify(report) + '\n');
