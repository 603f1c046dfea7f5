// Drives the installed admin console over HTTP for tests/package/run.sh, as
// the page does: log in, keep the session cookie and send the CSRF token.
//
//   node console.mjs URL start   log in, check the pages and the version, save
//                                demo credentials, add a contract and start the
//                                demo engine
//   node console.mjs URL stop    log in, check that the engine started earlier
//                                runs with its version beside the console's,
//                                and request its maintenance stop
//
// The administrator's password comes from HARBROOK_PASSWORD, the exchange
// credentials from HARBROOK_DEMO_API_KEY, _SECRET_KEY and _PASSPHRASE; none is
// printed. HARBROOK_RELEASE is the release the console and engine must report;
// HARBROOK_WORKER_PID the process id the running engine must have (stop).
import assert from 'node:assert/strict';

const [url, step] = process.argv.slice(2);
const env = process.env;
let cookie = '';
let csrf = '';

async function call(method, path, body) {
  const headers = { Accept: 'application/json' };
  if (cookie) headers.Cookie = cookie;
  if (method !== 'GET') headers['X-CSRF-Token'] = csrf;
  const init = { method, headers };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetch(url + path, init);
  const set = response.headers.getSetCookie();
  if (set.length) cookie = set.map((c) => c.split(';')[0]).join('; ');
  const text = await response.text();
  let data = null;
  try {
    data = JSON.parse(text);
  } catch {
    data = text;
  }
  return { status: response.status, data };
}

async function expectOk(method, path, body, status = 200) {
  const answer = await call(method, path, body);
  assert.equal(answer.status, status, `${method} ${path}: ${JSON.stringify(answer.data)}`);
  return answer.data;
}

async function login() {
  assert.equal((await call('GET', '/api/session')).status, 401, 'no session before the login');
  const session = await expectOk('POST', '/api/login', { username: 'admin', password: env.HARBROOK_PASSWORD });
  csrf = session.csrf;
  assert.ok(csrf, 'the login hands out a CSRF token');
  return expectOk('GET', '/api/session');
}

async function start() {
  const session = await login();
  assert.equal(session.version, env.HARBROOK_RELEASE);
  // The pages come from the package's files.
  const page = await call('GET', '/');
  assert.equal(page.status, 200);
  assert.match(page.data, /<title>/);
  assert.equal((await call('GET', '/static/app.js')).status, 200);
  assert.equal((await call('GET', '/static/vendor/uplot/uPlot.iife.min.js')).status, 200);

  const stored = await expectOk('GET', '/api/credentials');
  await expectOk('PUT', '/api/credentials/demo', {
    revision: stored.environments.demo.revision,
    region: 'global',
    api_key: env.HARBROOK_DEMO_API_KEY,
    secret_key: env.HARBROOK_DEMO_SECRET_KEY,
    passphrase: env.HARBROOK_DEMO_PASSPHRASE,
  });
  const dashboard = await expectOk('GET', '/api/dashboard');
  const config = {
    ...session.symbol_defaults,
    parameter_mode: 'pro', dkcs: 'long', leverage: 10, sz: 1, cwsx: 20000,
    kdjgd: 30000, kdjgu: 120000, zsd: 0, zsk: 0, jgjd: 1, zy: 0.003, sjjg: 60,
  };
  await expectOk('POST', '/api/symbols', { symbol: 'BTC-USDT-SWAP', config, revision: dashboard.revision });
  const started = await expectOk('POST', '/api/engine/start', { mode: 'demo', confirmation: '' }, 202);
  assert.ok(Number.isInteger(started.pid));
  console.log(started.pid);
}

async function stop() {
  await login();
  const dashboard = await expectOk('GET', '/api/dashboard');
  const engine = dashboard.engine;
  assert.equal(engine.running, true, JSON.stringify(engine));
  assert.equal(engine.pid, Number(env.HARBROOK_WORKER_PID), 'the engine started before the restart');
  assert.equal(engine.version, env.HARBROOK_RELEASE);
  assert.equal(dashboard.version, env.HARBROOK_RELEASE);
  const answer = await expectOk('POST', '/api/engine/stop', { engine_id: engine.engine_id, confirmation: '停止引擎' }, 202);
  assert.equal(answer.method, 'cooperative');
}

const steps = { start, stop };
assert.ok(steps[step], `unknown step ${step}`);
await steps[step]();
