// A real OpenID Connect provider (the oidc-provider package) for the
// end-to-end sign-in test, on loopback only.
//
// Protocol with the test, over standard input and output:
//   1. it listens on 127.0.0.1 on a free port and prints "port N";
//   2. it reads one line from standard input: the redirect address of the
//      client (the search server's /auth/callback, whose port is known only
//      once that server runs);
//   3. it prints "ready" and serves until standard input closes.
//
// Endpoints follow the identity provider layout the search server expects:
// authorize, token and userinfo under /application/o/, the issuer
// /application/o/<slug>/. The login step is a tiny form: POST login and
// password to /interaction/<uid>/login; a right password signs the account in
// and grants "openid profile email" at once.
import http from 'node:http';
import readline from 'node:readline';
import Provider from 'oidc-provider';

const CLIENT_ID = process.env.OIDC_CLIENT_ID || 'veskit-web';
const CLIENT_SECRET = process.env.OIDC_CLIENT_SECRET || 'test-client-secret';
const SLUG = process.env.OIDC_SLUG || 'veskit-web';

// The test accounts: login name -> password and claims.
const ACCOUNTS = {
  alice: {
    password: 'alice-password',
    claims: {
      sub: 'sub-alice-0001',
      preferred_username: 'alice',
      email: 'alice@example.test',
      email_verified: true,
    },
  },
  mallory: {
    password: 'mallory-password',
    claims: {
      sub: 'sub-mallory-0002',
      preferred_username: 'mallory',
      email: 'owner@example.test',
      email_verified: false,
    },
  },
};

function accountBySub(sub) {
  return Object.values(ACCOUNTS).find((a) => a.claims.sub === sub);
}

function readForm(req) {
  return new Promise((resolve, reject) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => {
      body += chunk;
      if (body.length > 65536) reject(new Error('form too large'));
    });
    req.on('end', () => resolve(new URLSearchParams(body)));
    req.on('error', reject);
  });
}

let provider = null;

async function interaction(req, res) {
  const path = new URL(req.url, 'http://127.0.0.1').pathname;
  const details = await provider.interactionDetails(req, res);
  if (req.method === 'GET') {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(`<form method="post" action="/interaction/${details.uid}/login">` +
      '<input name="login"><input name="password" type="password"><button>Sign in</button></form>\n');
    return;
  }
  if (req.method !== 'POST' || !path.endsWith('/login')) {
    res.writeHead(405).end();
    return;
  }
  const form = await readForm(req);
  const account = ACCOUNTS[form.get('login') || ''];
  if (!account || account.password !== form.get('password')) {
    res.writeHead(401, { 'content-type': 'text/plain' }).end('wrong login or password\n');
    return;
  }
  const accountId = account.claims.sub;
  const grant = new provider.Grant({ accountId, clientId: details.params.client_id });
  grant.addOIDCScope('openid profile email');
  const grantId = await grant.save();
  await provider.interactionFinished(req, res, {
    login: { accountId },
    consent: { grantId },
  }, { mergeWithLastSubmission: false });
}

const server = http.createServer((req, res) => {
  if (!provider) {
    res.writeHead(503).end('not ready\n');
    return;
  }
  if (req.url.startsWith('/interaction/')) {
    interaction(req, res).catch((err) => {
      if (!res.headersSent) res.writeHead(500, { 'content-type': 'text/plain' });
      res.end(`interaction failed: ${err.message}\n`);
    });
    return;
  }
  provider.callback()(req, res);
});

server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  process.stdout.write(`port ${port}\n`);
  const input = readline.createInterface({ input: process.stdin });
  let configured = false;
  input.on('line', (line) => {
    if (configured) return;
    configured = true;
    const redirectUri = line.trim();
    const issuer = `http://127.0.0.1:${port}/application/o/${SLUG}/`;
    provider = new Provider(issuer, {
      clients: [{
        client_id: CLIENT_ID,
        client_secret: CLIENT_SECRET,
        redirect_uris: [redirectUri],
        grant_types: ['authorization_code'],
        response_types: ['code'],
        token_endpoint_auth_method: 'client_secret_post',
      }],
      routes: {
        authorization: '/application/o/authorize/',
        token: '/application/o/token/',
        userinfo: '/application/o/userinfo/',
        jwks: '/application/o/jwks/',
      },
      // The search server reads the user's name and address from the ID token.
      conformIdTokenClaims: false,
      claims: {
        openid: ['sub'],
        profile: ['preferred_username'],
        email: ['email', 'email_verified'],
      },
      // The search server is a confidential client and sends no PKCE.
      pkce: { required: () => false },
      features: { devInteractions: { enabled: false } },
      interactions: { url: (_ctx, i) => `/interaction/${i.uid}` },
      cookies: { keys: ['tq-test-cookie-key'] },
      async findAccount(_ctx, sub) {
        const account = accountBySub(sub);
        if (!account) return undefined;
        return { accountId: sub, claims: async () => ({ ...account.claims }) };
      },
    });
    provider.on('server_error', (_ctx, err) => process.stderr.write(`oidc: ${err.stack}\n`));
    process.stdout.write('ready\n');
  });
  input.on('close', () => process.exit(0));
});
