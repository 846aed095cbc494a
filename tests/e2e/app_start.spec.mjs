// The harness's start of the real executable on the suite's fresh application database: the
// host serves before the back end has made the schema, so a start resolves only once the back
// end's status says it is ready, and a failed start is an error with its text. The database's
// connections pass a relay of the test that holds them until it lets them through.
// Run: npm run e2e -- app_start (in ui/); see harness.mjs for what it needs.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { APP_DB, databaseRelay, skip, startBinary, unreachableDatabaseUrl } from './harness.mjs';
import { appSql } from './app_session.mjs';

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Whether the application database has the table yet, as PostgreSQL says.
const hasTable = (name) => appSql("SELECT to_regclass(:'name') IS NOT NULL", { name }) === 't';

// Resolves once the relay holds a connection of the back end (or after 30 s).
async function connectionHeld(relay) {
  for (let i = 0; i < 600 && relay.held() === 0; i++) await pause(50);
  assert.ok(relay.held() > 0, 'the back end did not connect to the relay');
}

describe('a start of the executable', { timeout: 200_000 }, () => {
  // The first test runs on the suite's database before anything made its schema.
  test('resolves only once the back end has made the schema', { skip, timeout: 120_000 }, async () => {
    assert.equal(hasTable('query_cache'), false, 'the suite starts on a database without the schema');
    const relay = await databaseRelay(APP_DB, { hold: true });
    let app = null;
    let settled = false;
    const starting = startBinary({ appDatabaseUrl: relay.url }).finally(() => (settled = true));
    try {
      await connectionHeld(relay);
      // Long enough for the serving line, which comes whatever the database does.
      await pause(3_000);
      assert.equal(settled, false, 'the start resolved while the database connection was held');
      assert.equal(hasTable('query_cache'), false);
      relay.open();
      app = await starting;
      // At once, as a suite's set-up does.
      appSql("DELETE FROM query_cache WHERE query_type = 'analytics'");
      assert.deepEqual(await app.status(), { status: 'ready', error: null });
    } finally {
      relay.open();
      await (app ?? (await starting.catch(() => null)))?.stop();
      relay.close();
    }
  });

  test('with ready: false resolves at the serving line, and ready() waits for the rest', { skip, timeout: 120_000 }, async () => {
    const relay = await databaseRelay(APP_DB, { hold: true });
    const app = await startBinary({ appDatabaseUrl: relay.url, ready: false });
    try {
      assert.match(app.output(), /^Kestrelvane Browser is serving on /m);
      await connectionHeld(relay);
      assert.deepEqual(await app.status(), { status: 'initializing', error: null });
      let settled = false;
      const waiting = app.ready().finally(() => (settled = true));
      await pause(1_000);
      assert.equal(settled, false, 'ready() resolved while the database connection was held');
      relay.open();
      await waiting;
      assert.deepEqual(await app.status(), { status: 'ready', error: null });
    } finally {
      relay.open();
      await app.stop();
      relay.close();
    }
  });

  test('fails with the back end\'s text when its start fails', { skip, timeout: 120_000 }, async () => {
    const url = await unreachableDatabaseUrl();
    const failing = startBinary({ appDatabaseUrl: url });
    try {
      await assert.rejects(failing, /the back end's start failed: Database error: /);
    } finally {
      await failing.then((app) => app.stop(), () => {});
    }

    const app = await startBinary({ appDatabaseUrl: url, ready: false });
    try {
      await assert.rejects(app.ready(), /the back end's start failed: Database error: /);
      const status = await app.status();
      assert.equal(status.status, 'failed');
      assert.match(status.error, /^Database error: /);
    } finally {
      await app.stop();
    }
  });
});
