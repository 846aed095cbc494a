// Runs the browser end-to-end suites (tests/e2e/*.spec.mjs), each in a process of its own and
// several side by side: KV_E2E_JOBS at once (default half the cores, at least 2). Arguments pick
// suites by name (`npm --prefix ui run e2e -- gate storage`). With the superuser of the test
// cluster (KV_TEST_PG_*, as scripts/test.sh sets them) each suite gets an application database
// and a copy of the seeded leads database of its own, dropped after it; without one the suites
// share the given databases and run one at a time. Each suite's output goes to
// $OUT_DIR/e2e-logs/<suite>.log and is printed whole when the suite fails; the run ends with a
// line per suite and the total, and exits non-zero when any suite failed.
import { execFile, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '../..');
const BINARY = process.env.KV_BINARY;
const OUT_DIR = process.env.KV_E2E_OUT_DIR || (BINARY ? path.dirname(path.resolve(BINARY)) : os.tmpdir());
// A suite's process ends after the harness's own fifteen-minute limit plus a margin.
const SUITE_LIMIT_MS = 960_000;

// The longest suites first, so that none of them starts last; a suite not named here runs after
// these.
const LONGEST_FIRST = [
  'accessibility', 'team', 'claimed', 'session_switch', 'session_follow', 'export_rules', 'enrichment', 'analytics',
  'presort', 'export', 'about', 'explorer', 'operator', 'explorer_layout', 'gate', 'admin_settings',
  'settings_roles', 'storage', 'theme', 'letters', 'signin_opener', 'file_dialog', 'idle',
  'signin_provider', 'signin',
];

function suiteNames(wanted) {
  const found = fs.readdirSync(HERE).filter((f) => f.endsWith('.spec.mjs')).map((f) => f.slice(0, -'.spec.mjs'.length));
  const rank = (name) => (LONGEST_FIRST.includes(name) ? LONGEST_FIRST.indexOf(name) : LONGEST_FIRST.length);
  found.sort((a, b) => rank(a) - rank(b) || a.localeCompare(b));
  if (!wanted.length) return found;
  const unknown = wanted.filter((name) => !found.includes(name.replace(/\.spec\.mjs$/, '')));
  if (unknown.length) throw new Error(`no such suite: ${unknown.join(', ')} (suites: ${found.join(', ')})`);
  return found.filter((name) => wanted.some((w) => w.replace(/\.spec\.mjs$/, '') === name));
}

function jobs() {
  const given = process.env.KV_E2E_JOBS;
  if (given !== undefined && given !== '') {
    const n = Number(given);
    if (!Number.isInteger(n) || n < 1) throw new Error(`KV_E2E_JOBS must be a whole number of at least 1, not "${given}"`);
    return n;
  }
  // A suite mostly waits on its browser, peers and timers: two share even a two-core machine.
  return Math.max(2, Math.floor(os.availableParallelism() / 2));
}

// psql as the cluster's superuser on its `postgres` database; `vars` become psql variables.
function adminSql(text, vars = {}) {
  const args = ['-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', '-d', 'postgres'];
  for (const [name, value] of Object.entries(vars)) args.push('-v', `${name}=${value}`);
  const env = {
    ...process.env,
    PGHOST: process.env.KV_TEST_PG_HOST,
    PGPORT: process.env.KV_TEST_PG_PORT,
    PGUSER: process.env.KV_TEST_PG_USER,
    PGPASSWORD: process.env.KV_TEST_PG_PASSWORD,
    PGSSLMODE: 'require',
    PGOPTIONS: '-c client_min_messages=warning',
  };
  return new Promise((resolve, reject) => {
    const child = execFile('psql', args, { env, encoding: 'utf8' }, (error, stdout, stderr) => {
      if (error) reject(new Error(`psql failed: ${String(stderr).trim() || error.message}`));
      else resolve(stdout.trim());
    });
    child.stdin.end(text);
  });
}

// The databases a suite is given: its own copies when the cluster's superuser is known, else the
// run's own ones, shared.
function databasePlan() {
  const app = process.env.KV_E2E_APP_DATABASE_URL;
  const leads = process.env.KV_E2E_LEADS_DATABASE_URL;
  const leadsOwner = process.env.KV_E2E_LEADS_OWNER_DATABASE_URL;
  const admin = ['HOST', 'PORT', 'USER', 'PASSWORD'].every((k) => process.env[`KV_TEST_PG_${k}`]);
  if (!app || !leads || !admin) return null;
  const parse = (url) => {
    const u = new URL(url);
    return { url: u, db: decodeURIComponent(u.pathname.slice(1)), role: decodeURIComponent(u.username) };
  };
  return { app: parse(app), leads: parse(leads), leadsOwner: leadsOwner ? parse(leadsOwner) : null };
}

const withDatabase = (parsed, db) => {
  const u = new URL(parsed.url);
  u.pathname = `/${encodeURIComponent(db)}`;
  return u.toString();
};

// Seeds the leads catalogue once, before any copy of it is made (the suites' own seeding then
// finds it there).
function seedCatalogue(plan) {
  if (!plan.leadsOwner) return Promise.resolve();
  return new Promise((resolve, reject) => {
    execFile('bash', [path.join(ROOT, 'scripts/seed-catalogue.sh')], {
      env: { ...process.env, LEADS_OWNER_DATABASE_URL: plan.leadsOwner.url.toString() },
    }, (error, _stdout, stderr) => (error ? reject(new Error(`seeding the catalogue failed: ${String(stderr).trim()}`)) : resolve()));
  });
}

// Makes the suite's application database (empty: the executable sets it up) and its copy of the
// leads database, with the grants scripts/lib/pg-cluster.sh gives the run's own ones.
// CREATE DATABASE runs one at a time.
let creating = Promise.resolve();
function makeDatabases(plan, tag, suite) {
  const name = (base) => `${base}_${tag}_${suite}`.slice(0, 63);
  const appDb = name(plan.app.db);
  const leadsDb = name(plan.leads.db);
  const leadsOwnerRole = plan.leadsOwner?.role ?? plan.leads.role;
  const step = creating.then(() =>
    adminSql(
      `SELECT format('CREATE DATABASE %I OWNER %I', :'app', :'app_owner') \\gexec
       SELECT format('REVOKE ALL ON DATABASE %I FROM PUBLIC', :'app') \\gexec
       SELECT format('CREATE DATABASE %I TEMPLATE %I OWNER %I', :'leads', :'leads_source', :'leads_owner') \\gexec
       SELECT format('REVOKE ALL ON DATABASE %I FROM PUBLIC', :'leads') \\gexec
       SELECT format('GRANT CONNECT ON DATABASE %I TO %I', :'leads', :'reader') \\gexec`,
      {
        app: appDb,
        app_owner: plan.app.role,
        leads: leadsDb,
        leads_source: plan.leads.db,
        leads_owner: leadsOwnerRole,
        reader: plan.leads.role,
      },
    ),
  );
  creating = step.catch(() => {});
  return step.then(() => ({
    env: {
      KV_E2E_APP_DATABASE_URL: withDatabase(plan.app, appDb),
      KV_E2E_LEADS_DATABASE_URL: withDatabase(plan.leads, leadsDb),
      ...(plan.leadsOwner ? { KV_E2E_LEADS_OWNER_DATABASE_URL: withDatabase(plan.leadsOwner, leadsDb) } : {}),
    },
    drop: () =>
      adminSql(
        `SELECT format('DROP DATABASE IF EXISTS %I WITH (FORCE)', :'app') \\gexec
         SELECT format('DROP DATABASE IF EXISTS %I WITH (FORCE)', :'leads') \\gexec`,
        { app: appDb, leads: leadsDb },
      ),
  }));
}

// The counts of node's TAP summary ("# pass N" ...), or null when the suite printed none.
function tapCounts(text) {
  const count = (key) => {
    const match = text.match(new RegExp(`^# ${key} (\\d+)$`, 'm'));
    return match ? Number(match[1]) : null;
  };
  const pass = count('pass');
  if (pass === null) return null;
  return { passed: pass, failed: (count('fail') ?? 0) + (count('cancelled') ?? 0), skipped: count('skipped') ?? 0 };
}

const children = new Set();
function killAll() {
  for (const child of children) {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {}
  }
}
process.on('exit', killAll);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    console.error(`e2e: ${signal}, ending the suites`);
    killAll();
    process.exit(signal === 'SIGINT' ? 130 : 143);
  });
}

// Runs one suite's file in a process group of its own; resolves with its result.
function runSuite(suite, env, logFile) {
  return new Promise((resolve) => {
    const started = Date.now();
    const log = fs.createWriteStream(logFile);
    const child = spawn(process.execPath, ['--test-reporter=tap', path.join(HERE, `${suite}.spec.mjs`)], {
      cwd: ROOT,
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    });
    children.add(child);
    let text = '';
    const keep = (chunk) => {
      text += chunk;
      log.write(chunk);
    };
    child.stdout.on('data', keep);
    child.stderr.on('data', keep);
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
    }, SUITE_LIMIT_MS);
    child.once('close', (code, signal) => {
      clearTimeout(timer);
      children.delete(child);
      // Whatever the suite left running in its group ends with it.
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
      const seconds = (Date.now() - started) / 1000;
      const counts = tapCounts(text);
      let why = null;
      if (timedOut) why = `no end within ${SUITE_LIMIT_MS / 1000} s`;
      else if (code !== 0) why = signal ? `ended by ${signal}` : `exit ${code}`;
      else if (!counts) why = 'no test summary';
      else if (counts.failed) why = `${counts.failed} failed`;
      log.end(() => resolve({ suite, ok: !why, why, counts, seconds, text }));
    });
  });
}

function describe(result) {
  const c = result.counts;
  const figures = c ? `${c.passed} passed, ${c.failed} failed, ${c.skipped} skipped` : 'no test summary';
  return `${result.ok ? 'ok     ' : 'FAILED '} ${result.suite.padEnd(18)} ${figures}, ${result.seconds.toFixed(1)} s${result.ok ? '' : ` (${result.why})`}`;
}

async function main() {
  const suites = suiteNames(process.argv.slice(2));
  const plan = databasePlan();
  const width = plan ? jobs() : 1;
  const logDir = path.join(OUT_DIR, 'e2e-logs');
  fs.mkdirSync(logDir, { recursive: true });
  // Ports handed out by the harness in any suite of this run are claimed here, so that two
  // suites never take the same one.
  const claims = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-e2e-ports-'));
  process.on('exit', () => fs.rmSync(claims, { recursive: true, force: true }));
  const tag = crypto.randomBytes(3).toString('hex');

  if (plan) await seedCatalogue(plan);
  else if (process.env.KV_E2E_APP_DATABASE_URL) {
    console.log('# e2e: no cluster superuser (KV_TEST_PG_*): the suites share the given databases and run one at a time');
  }
  console.log(`# e2e: ${suites.length} suites, ${width} at a time, logs in ${logDir}`);

  const started = Date.now();
  const results = [];
  const queue = [...suites];
  const worker = async () => {
    while (queue.length) {
      const suite = queue.shift();
      const logFile = path.join(logDir, `${suite}.log`);
      let result;
      let databases = null;
      try {
        databases = plan ? await makeDatabases(plan, tag, suite) : { env: {}, drop: async () => {} };
        result = await runSuite(suite, { ...databases.env, KV_E2E_PORT_CLAIMS: claims }, logFile);
      } catch (error) {
        fs.writeFileSync(logFile, `${error.stack ?? error}\n`);
        result = { suite, ok: false, why: String(error.message ?? error), counts: null, seconds: 0, text: `${error.stack ?? error}\n` };
      }
      await databases?.drop().catch((error) => console.error(`# e2e: dropping the databases of ${suite}: ${error.message}`));
      results.push(result);
      console.log(describe(result));
      if (!result.ok) {
        console.log(`----- ${suite}: the whole log (${logFile}) -----`);
        process.stdout.write(result.text.endsWith('\n') ? result.text : `${result.text}\n`);
        console.log(`----- end of ${suite} -----`);
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(width, suites.length) }, worker));

  const total = { passed: 0, failed: 0, skipped: 0 };
  console.log(`# e2e: suites (${((Date.now() - started) / 1000).toFixed(1)} s in all, ${width} at a time):`);
  for (const suite of suites) {
    const result = results.find((r) => r.suite === suite);
    console.log(`#   ${describe(result)}`);
    total.passed += result.counts?.passed ?? 0;
    total.failed += result.counts?.failed ?? 0;
    total.skipped += result.counts?.skipped ?? 0;
  }
  const failedSuites = results.filter((r) => !r.ok).length;
  // A suite that failed without a failed test (a crash, a hang) counts as one failure.
  const failed = total.failed + results.filter((r) => !r.ok && !r.counts?.failed).length;
  console.log(`# e2e: ${suites.length - failedSuites} suites ok, ${failedSuites} failed`);
  console.log(`e2e: ${total.passed} passed, ${failed} failed, ${total.skipped} skipped`);
  process.exitCode = failedSuites ? 1 : 0;
}

main().catch((error) => {
  console.error(`e2e: ${error.message}`);
  process.exitCode = 1;
});
