// OpenID Connect provider for the sign-in tests, on 127.0.0.1 over HTTPS. Settings come from
// the environment: PORT, TLS_CERT, TLS_KEY, CLIENT_ID, CLAIMS_NAMESPACE, ACCESS_TOKEN_TTL,
// CALLBACK_PORT (its client's one redirect address is http://localhost:{CALLBACK_PORT}/auth/callback,
// default 8420), and ACCOUNTS_FILE (a JSON array of {login, password, sub, claims} read at start).
// It prints "READY {port}" once it listens. With TEST_ROUTES=1 it also offers a test API under
// /test: accounts to sign in with, the requests it received, one-shot faults of the token
// endpoint (an answer held until released by name), and ID tokens signed on demand (with its own key or a foreign one); without it
// every /test address answers 404.
// For browsers that a test cannot drive (the desktop sign-in window), AUTO_LOGIN names an
// account whose login page fills itself in and submits after AUTO_LOGIN_DELAY_MS; before that
// it reports what the page can reach (PROBE_URL: an address it tries to POST to) to /test/probe.
import fs from 'node:fs';
import https from 'node:https';
import crypto from 'node:crypto';
import Provider from 'oidc-provider';
import * as jose from 'jose';
import raw from 'raw-body';

const port = Number(process.env.PORT || 0);
const clientId = process.env.CLIENT_ID || 'kv-desktop';
const ns = process.env.CLAIMS_NAMESPACE || 'https://kestrelvane.test';
const accessTtl = Number(process.env.ACCESS_TOKEN_TTL || 120);
const issuer = `https://127.0.0.1:${port}`;
const autoLogin = process.env.AUTO_LOGIN || '';
const autoLoginDelay = Number(process.env.AUTO_LOGIN_DELAY_MS || 0);
const probeUrl = process.env.PROBE_URL || '';
const callbackPort = Number(process.env.CALLBACK_PORT || 8420);
if (!Number.isInteger(callbackPort) || callbackPort < 1 || callbackPort > 65535) {
  console.error(`CALLBACK_PORT must be a port number from 1 to 65535, not "${process.env.CALLBACK_PORT}"`);
  process.exit(1);
}

const signingKey = await jose.generateKeyPair('RS256', { modulusLength: 2048, extractable: true });
const foreignKey = await jose.generateKeyPair('RS256', { modulusLength: 2048, extractable: true });
const privateJwk = { ...(await jose.exportJWK(signingKey.privateKey)), kid: 'test-key-1', alg: 'RS256', use: 'sig' };

const testRoutes = process.env.TEST_ROUTES === '1';
const accounts = new Map(); // login -> { password, sub, claims }
const bySub = new Map();
function addAccount(a) {
  const account = { password: a.password, sub: a.sub || a.login, claims: a.claims || {} };
  accounts.set(a.login, account);
  bySub.set(account.sub, account);
}
if (process.env.ACCOUNTS_FILE) {
  try {
    for (const a of JSON.parse(fs.readFileSync(process.env.ACCOUNTS_FILE, 'utf8'))) addAccount(a);
  } catch (error) {
    console.error(`cannot read the accounts in ${process.env.ACCOUNTS_FILE}: ${error.message}`);
    process.exit(1);
  }
}
let recorded = { authorize: [], token: [], logout: [], probe: [] };
let faults = [];
// Token requests held by a fault's "hold" name until /test/release names it (or a minute passes).
const held = new Map(); // name -> [resolve...]
function releaseHeld(name) {
  for (const resolve of held.get(name) ?? []) resolve();
  held.delete(name);
}

const provider = new Provider(issuer, {
  clients: [
    {
      client_id: clientId,
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      redirect_uris: [`http://localhost:${callbackPort}/auth/callback`],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
    },
  ],
  routes: {
    authorization: '/authorize',
    token: '/oauth/token',
    end_session: '/v2/logout',
    jwks: '/.well-known/jwks.json',
  },
  jwks: { keys: [privateJwk] },
  pkce: { methods: ['S256'], required: () => true },
  scopes: ['openid', 'profile', 'email', 'offline_access'],
  claims: {
    openid: ['sub', `${ns}/roles`, `${ns}/org_id`, `${ns}/metadata`, `${ns}/company_name`],
    email: ['email', 'email_verified'],
    profile: ['name', 'given_name', 'family_name', 'nickname', 'picture'],
  },
  extraParams: ['audience'],
  conformIdTokenClaims: false,
  issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
  ttl: {
    AccessToken: accessTtl,
    IdToken: accessTtl,
    RefreshToken: 3600,
    AuthorizationCode: 60,
    Interaction: 600,
    Session: 600,
    Grant: 3600,
  },
  cookies: { keys: [crypto.randomBytes(16).toString('hex')] },
  features: { devInteractions: { enabled: false }, rpInitiatedLogout: { enabled: true } },
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  async findAccount(ctx, sub) {
    const account = bySub.get(sub);
    if (!account) return undefined;
    return { accountId: sub, claims: async () => ({ sub, ...account.claims }) };
  },
});

const attr = (v) => String(v).replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');

// The page's own look at what it can reach, then the submit of the filled-in form.
function autoLoginScript() {
  return `<script>
(async () => {
  const probe = { messageHandlers: !!(window.webkit && window.webkit.messageHandlers), ipc: null };
  if (${JSON.stringify(probeUrl)}) {
    try {
      const r = await fetch(${JSON.stringify(probeUrl)}, { method: 'POST', body: '{}', credentials: 'include' });
      probe.ipc = { status: r.status, body: await r.text() };
    } catch (e) {
      probe.ipc = { error: String(e) };
    }
  }
  await fetch('/test/probe', { method: 'POST', body: JSON.stringify(probe) }).catch(() => {});
  // The form's own submit is shadowed by its button with the id "submit".
  setTimeout(() => HTMLFormElement.prototype.submit.call(document.getElementById('form')), ${autoLoginDelay});
})();
</script>`;
}

function loginPage(uid, message = '') {
  const auto = !message && autoLogin ? accounts.get(autoLogin) : undefined;
  const value = (v) => (auto ? ` value="${attr(v)}"` : '');
  return `<!doctype html><html><head><meta charset="utf-8"><title>Sign in</title></head><body>
<h1>Sign in</h1>${message ? `<p id="error">${message}</p>` : ''}
<form id="form" method="post" action="/interaction/${uid}/login">
<label>User name <input id="login" name="login" autocomplete="username"${value(autoLogin)}></label>
<label>Password <input id="password" name="password" type="password" autocomplete="current-password"${value(auto?.password ?? '')}></label>
<button id="submit" type="submit">Sign in</button>
</form>${auto ? autoLoginScript() : ''}</body></html>`;
}

async function readJson(ctx) {
  const text = await raw(ctx.req, { limit: '1mb', encoding: 'utf8' });
  return text ? JSON.parse(text) : {};
}

async function signToken({ claims = {}, header = {}, key = 'provider', ttl = 300 }) {
  const now = Math.floor(Date.now() / 1000);
  const payload = { iss: issuer, aud: clientId, iat: now, exp: now + ttl, ...claims };
  for (const [k, v] of Object.entries(payload)) if (v === null && claims[k] === null) delete payload[k];
  const b64 = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  if (key === 'none') return `${b64({ alg: 'none', ...header })}.${b64(payload)}.`;
  if (key === 'hs256') {
    const h = { alg: 'HS256', kid: 'test-key-1', ...header };
    const input = `${b64(h)}.${b64(payload)}`;
    return `${input}.${crypto.createHmac('sha256', 'secret').update(input).digest('base64url')}`;
  }
  const signer = key === 'foreign' ? foreignKey.privateKey : signingKey.privateKey;
  return new jose.CompactSign(Buffer.from(JSON.stringify(payload)))
    .setProtectedHeader({ alg: 'RS256', kid: 'test-key-1', ...header })
    .sign(signer);
}

// The test API and the request log, ahead of the provider's own routes.
provider.use(async (ctx, next) => {
  const path = ctx.path;
  if (path === '/test' || path.startsWith('/test/')) {
    if (!testRoutes) {
      ctx.status = 404;
    } else if (path === '/test/accounts' && ctx.method === 'POST') {
      addAccount(await readJson(ctx));
      ctx.body = { ok: true };
    } else if (path === '/test/probe' && ctx.method === 'POST') {
      recorded.probe.push(await readJson(ctx));
      ctx.body = { ok: true };
    } else if (path === '/test/requests') {
      ctx.body = recorded;
    } else if (path === '/test/reset' && ctx.method === 'POST') {
      recorded = { authorize: [], token: [], logout: [], probe: [] };
      faults = [];
      for (const name of [...held.keys()]) releaseHeld(name);
      ctx.body = { ok: true };
    } else if (path === '/test/release' && ctx.method === 'POST') {
      releaseHeld(String((await readJson(ctx)).name));
      ctx.body = { ok: true };
    } else if (path === '/test/token-fault' && ctx.method === 'POST') {
      faults.push(await readJson(ctx));
      ctx.body = { ok: true };
    } else if (path === '/test/sign' && ctx.method === 'POST') {
      ctx.body = { token: await signToken(await readJson(ctx)) };
    } else {
      ctx.status = 404;
    }
    return;
  }
  if (path === '/authorize') recorded.authorize.push(ctx.originalUrl);
  if (path === '/v2/logout') recorded.logout.push(ctx.originalUrl);
  if (path === '/oauth/token' && ctx.method === 'POST') {
    const body = await raw(ctx.req, { limit: '56kb', encoding: 'utf8' });
    ctx.req.body = body; // the provider reads an already-read body from here
    recorded.token.push({ contentType: ctx.get('content-type'), body });
    const fault = faults.shift();
    if (fault?.delay_ms) await new Promise((resolve) => setTimeout(resolve, fault.delay_ms));
    if (fault?.hold) {
      await new Promise((resolve) => {
        const name = String(fault.hold);
        held.set(name, [...(held.get(name) ?? []), resolve]);
        setTimeout(resolve, 60000);
      });
    }
    if (fault) {
      if (fault.mode === 'silent') {
        await new Promise(() => {}); // never answers
      }
      if (fault.mode === 'status') {
        ctx.status = fault.status;
        ctx.type = 'text/plain';
        ctx.body = fault.body ?? '';
        return;
      }
      if (fault.mode === 'body') {
        ctx.status = 200;
        ctx.type = 'application/json';
        ctx.body = fault.body;
        return;
      }
      if (fault.mode === 'tokens') {
        // A well-formed answer with a crafted ID token (or none).
        const answer = { access_token: 'crafted-access', token_type: 'Bearer', expires_in: fault.expires_in ?? 3600 };
        if (fault.refresh_token) answer.refresh_token = fault.refresh_token;
        if (fault.id_token) answer.id_token = await signToken(fault.id_token);
        ctx.status = 200;
        ctx.body = answer;
        return;
      }
    }
  }
  await next();
});

provider.use(async (ctx, next) => {
  const match = ctx.path.match(/^\/interaction\/([^/]+)(\/login)?$/);
  if (!match) return next();
  const details = await provider.interactionDetails(ctx.req, ctx.res);
  const { prompt, params, session } = details;
  if (prompt.name === 'login') {
    if (ctx.method === 'GET') {
      ctx.type = 'html';
      ctx.body = loginPage(details.uid);
      return;
    }
    const form = new URLSearchParams(await raw(ctx.req, { limit: '16kb', encoding: 'utf8' }));
    const account = accounts.get(form.get('login') || '');
    if (!account || account.password !== form.get('password')) {
      ctx.type = 'html';
      ctx.body = loginPage(details.uid, 'Wrong user name or password');
      return;
    }
    await provider.interactionFinished(ctx.req, ctx.res, { login: { accountId: account.sub } }, { mergeWithLastSubmission: false });
    ctx.respond = false;
    return;
  }
  // Consent is given at once for everything asked.
  const grant = details.grantId
    ? await provider.Grant.find(details.grantId)
    : new provider.Grant({ accountId: session.accountId, clientId: params.client_id });
  grant.addOIDCScope(String(params.scope));
  const grantId = await grant.save();
  await provider.interactionFinished(ctx.req, ctx.res, { consent: { grantId } }, { mergeWithLastSubmission: true });
  ctx.respond = false;
});

const server = https.createServer(
  { cert: fs.readFileSync(process.env.TLS_CERT), key: fs.readFileSync(process.env.TLS_KEY) },
  provider.callback(),
);
server.on('error', (error) => {
  const why = error.code === 'EADDRINUSE' ? `127.0.0.1:${port} is already in use` : error.message;
  console.error(`the provider cannot listen: ${why}`);
  process.exit(1);
});
server.listen(port, '127.0.0.1', () => {
  process.stdout.write(`READY ${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
// A test run that crashed cannot stop us; leave with it.
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) process.exit(0);
}, 1000).unref();
