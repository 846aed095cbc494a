// A stand-in for the enrichment and the address-validation web functions on 127.0.0.1, run as
// its own process for the browser tests: `node server.mjs` prints "READY {port}" once it
// listens (PORT, default any free port). Node built-ins and psql only.
//
//   POST /enrichment, POST /validation   the two functions
//   POST /control {function, mode?, script?, delayMs?}
//                                        `mode` answers every request from now on, `script`
//                                        (a list of modes) the next ones first; clears the record
//   GET  /requests?function=NAME         what arrived since the last /control: {body, headers}
//
// Modes: "success" (enrichment: contact data found; validation: "deliverable"), "undeliverable"
// (validation), "rate-limit" (429) and "failure" (500). ENRICHMENT_MODE, VALIDATION_MODE and
// DELAY_MS (a wait before each answer) set the start. Like the real functions, a successful
// answer is written into the defendant's person row of LEADS_OWNER_DATABASE_URL (when set)
// before it is sent, so later reads of the catalogue see it.
import { execFile } from 'node:child_process';
import http from 'node:http';

const FOUND = { street: '9 Found Rd', city: 'Pittsburgh', state: 'PA', zip: '15201', phone: '555-0199', email: 'found@example.test' };
const VALIDATED = {
  validated_street: '9 FOUND RD',
  validated_city: 'PITTSBURGH',
  validated_state: 'PA',
  validated_zip: '15201',
  validated_zip4: '1234',
  delivery_point: '99',
};

function reply(fn, mode) {
  if (mode === 'rate-limit') return { status: 429, body: '{"message":"Too Many Requests"}' };
  if (mode === 'failure') return { status: 500, body: '{"message":"internal error"}' };
  if (fn === 'enrichment') return { status: 200, body: JSON.stringify({ statusCode: 200, body: { status: 'success', ...FOUND } }) };
  const status = mode === 'undeliverable' ? 'undeliverable' : 'deliverable';
  return { status: 200, body: JSON.stringify({ status, ...VALIDATED }) };
}

// psql with the values as psql variables (quoted by psql, never spliced into the text).
function psql(url, text, vars) {
  const args = [url, '-X', '-q', '-v', 'ON_ERROR_STOP=1'];
  for (const [name, value] of Object.entries(vars)) args.push('-v', `${name}=${value}`);
  return new Promise((resolve) => {
    const child = execFile('psql', args, (error, _out, stderr) => {
      if (error) console.error(`web function: write-back failed: ${String(stderr).trim() || error.message}`);
      resolve();
    });
    child.stdin.end(text);
  });
}

async function writeBack(url, fn, mode, request) {
  if (!url || mode === 'rate-limit' || mode === 'failure') return;
  if (fn === 'enrichment' && Number.isInteger(request?.defendant_id)) {
    await psql(
      url,
      "UPDATE persons SET street = :'street', city = :'city', state = :'state', zip = :'zip', phone = :'phone', " +
        "email = :'email' WHERE id = :'id'::integer",
      { ...FOUND, id: request.defendant_id },
    );
  } else if (fn === 'validation' && Number.isInteger(request?.person_id)) {
    const status = mode === 'undeliverable' ? 'undeliverable' : 'deliverable';
    await psql(
      url,
      "UPDATE persons SET validated_street = :'validated_street', validated_city = :'validated_city', " +
        "validated_state = :'validated_state', validated_zip = :'validated_zip', validated_zip4 = :'validated_zip4', " +
        "address_validated = true, address_deliverable = :'deliverable'::boolean, " +
        "address_deliverability_status = :'status' WHERE id = :'id'::integer",
      { ...VALIDATED, deliverable: String(status === 'deliverable'), status, id: request.person_id },
    );
  }
}

export function startWebFunction({ port = 0, ownerUrl = '', modes = {}, delayMs = 0 } = {}) {
  const functions = {
    enrichment: { mode: modes.enrichment || 'success', script: [], requests: [] },
    validation: { mode: modes.validation || 'success', script: [], requests: [] },
  };
  let delay = delayMs;

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const text = Buffer.concat(chunks).toString('utf8');
      const url = new URL(req.url, 'http://127.0.0.1');
      const send = (status, body) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(body);
      };
      const name = url.pathname.slice(1);
      if (req.method === 'POST' && functions[name]) {
        const fn = functions[name];
        fn.requests.push({ body: text, headers: req.headers });
        const mode = fn.script.length ? fn.script.shift() : fn.mode;
        let request = null;
        try {
          request = JSON.parse(text);
        } catch {}
        if (delay > 0) await new Promise((resolve) => setTimeout(resolve, delay));
        await writeBack(ownerUrl, name, mode, request);
        const answer = reply(name, mode);
        return send(answer.status, answer.body);
      }
      if (req.method === 'POST' && url.pathname === '/control') {
        let order;
        try {
          order = JSON.parse(text);
        } catch {
          return send(400, '{"error":"not JSON"}');
        }
        const fn = functions[order.function];
        if (!fn) return send(400, '{"error":"unknown function"}');
        if (order.mode) fn.mode = order.mode;
        fn.script = Array.isArray(order.script) ? [...order.script] : [];
        fn.requests = [];
        if (Number.isInteger(order.delayMs)) delay = order.delayMs;
        return send(200, '{}');
      }
      if (req.method === 'GET' && url.pathname === '/requests' && functions[url.searchParams.get('function')])
        return send(200, JSON.stringify(functions[url.searchParams.get('function')].requests));
      return send(404, '{"error":"not found"}');
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve({ port: server.address().port, close: () => server.close() }));
  });
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const { port } = await startWebFunction({
    port: Number(process.env.PORT || 0),
    ownerUrl: process.env.LEADS_OWNER_DATABASE_URL || '',
    modes: { enrichment: process.env.ENRICHMENT_MODE, validation: process.env.VALIDATION_MODE },
    delayMs: Number(process.env.DELAY_MS || 0),
  });
  console.log(`READY ${port}`);
  process.on('SIGTERM', () => process.exit(0));
}
