// Accounts and the operator console in a real browser: an account added on the
// admin console's accounts page, the operator console (started here over the
// same data directory) used on a phone-sized screen to switch that account's
// contract on, the operator's action read back in the admin audit trail, and
// the account's label deleted with its typed confirmation.
// Expects HARBROOK_URL, HARBROOK_USER, HARBROOK_PASSWORD, HARBROOK_BINARY and
// HARBROOK_DATA (the admin console's data directory); screenshots go to
// HARBROOK_SCREENSHOTS.
import { spawn } from 'node:child_process';
import { createServer, connect } from 'node:net';
import assert from 'node:assert/strict';
import { blockedByPolicy, finish, launch, logIn, screenshotDir, shooter, steps, watch } from './lib.mjs';

const base = process.env.HARBROOK_URL;
const user = process.env.HARBROOK_USER;
const password = process.env.HARBROOK_PASSWORD;
const binary = process.env.HARBROOK_BINARY;
const dataDir = process.env.HARBROOK_DATA;
const shots = screenshotDir();
assert.ok(base && user && password && binary && dataDir,
  'HARBROOK_URL, HARBROOK_USER, HARBROOK_PASSWORD, HARBROOK_BINARY and HARBROOK_DATA are required');

const ACCOUNT = '运维测试';
const SYMBOL = 'BTC-USDT-SWAP';

const freePort = () => new Promise((resolve) => {
  const server = createServer().listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    server.close(() => resolve(port));
  });
});
const reachable = (port) => new Promise((resolve) => {
  const socket = connect(port, '127.0.0.1');
  socket.once('connect', () => { socket.destroy(); resolve(true); });
  socket.once('error', () => resolve(false));
});

// The operator console over the same data directory, stopped when this ends.
const opsPort = await freePort();
const opsEnv = { ...process.env };
for (const name of ['WEB_HOST', 'WEB_PORT', 'COOKIE_SECURE', 'ORVO_ACCOUNT_ROOT', 'ORVO_STATE_FILE']) delete opsEnv[name];
const ops = spawn(binary, ['operations', '--data-dir', dataDir, '--host', '127.0.0.1', '--port', String(opsPort), '--no-browser'],
  { env: opsEnv, stdio: ['ignore', 'ignore', 'inherit'] });
let opsExited = false;
ops.once('exit', () => { opsExited = true; });
process.on('exit', () => { if (!opsExited) ops.kill('SIGTERM'); });
const opsUrl = `http://127.0.0.1:${opsPort}`;
for (let i = 0; i < 200 && !(await reachable(opsPort)); i += 1) {
  assert.ok(!opsExited, 'the operator console did not start');
  await new Promise((resolve) => setTimeout(resolve, 100));
}

const browser = await launch({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN' });
const problems = [];
const pages = [];
const { step, failed } = steps({
  chained: true,
  onFail: async () => {
    for (const [index, page] of pages.entries()) await shooter(page, shots, 'ops-failed-')(index).catch(() => {});
  },
});
async function open(url, viewport) {
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  watch(page, problems);
  pages.push(page);
  await logIn(page, url, user, password);
  return page;
}

try {
  let admin;
  let phone;

  await step('add an account on the accounts page and give it a contract', async () => {
    admin = await open(base + '/');
    await admin.locator('#view-tabs button', { hasText: '交易账户' }).click();
    await admin.locator('#accounts-panel tbody tr').first().waitFor();
    await admin.click('#account-add');
    await admin.fill('#account-name', ACCOUNT);
    await admin.fill('#account-note', '浏览器测试');
    await admin.click('#account-form button[type="submit"]');
    await admin.locator('#console-notice', { hasText: ACCOUNT }).waitFor();
    await admin.locator('#account-select option', { hasText: ACCOUNT }).waitFor({ state: 'attached' });
    const row = admin.locator('#accounts-panel tbody tr', { hasText: ACCOUNT });
    await row.waitFor();
    const id = await row.getAttribute('data-account');
    assert.match(id, /^[0-9a-f]{32}$/);
    // A contract in the new account, added through the console's own API.
    const answer = await admin.evaluate(async ({ account, symbol }) => {
      const { state } = window.Harbrook;
      const headers = { 'Content-Type': 'application/json', 'X-CSRF-Token': state.csrf, 'X-Account-ID': account };
      const dashboard = await (await fetch('/api/dashboard', { headers: { 'X-Account-ID': account } })).json();
      const config = { ...state.session.symbol_defaults, kdjgd: 10000, kdjgu: 200000 };
      const response = await fetch('/api/symbols', {
        method: 'POST', headers, body: JSON.stringify({ symbol, config, revision: dashboard.revision }),
      });
      return { status: response.status, body: await response.json() };
    }, { account: id, symbol: SYMBOL });
    assert.equal(answer.status, 200, JSON.stringify(answer.body));
    await shooter(admin, shots)('ops-01-accounts');
  });

  await step('the operator console on a phone: switch the contract on with its confirmation', async () => {
    phone = await open(opsUrl + '/', { width: 390, height: 844 });
    await phone.selectOption('#account-select', { label: ACCOUNT });
    const card = phone.locator('.symbol-card', { hasText: SYMBOL });
    await card.locator('button.switch', { hasText: '已暂停' }).click();
    await phone.locator('dialog[open] h2', { hasText: `开启 ${SYMBOL}` }).waitFor();
    await phone.click('#confirm-submit');
    await card.locator('button.switch', { hasText: '已开启' }).waitFor();
    await phone.locator('#ops-symbol-answer', { hasText: '已开启' }).waitFor();
    await phone.locator('#ops-activity-list li', { hasText: '运维：开启交易对' }).waitFor();
    assert.equal(await phone.locator('#ops-engine-state').textContent(), '未运行');
    assert.equal(await phone.locator('#ops-start').isEnabled(), true);
    // Nothing is wider than the phone's screen.
    const overflow = await phone.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, `the page is ${overflow}px wider than the screen`);
    await shooter(phone, shots)('ops-02-phone');
  });

  await step('a live start asks for 启动实盘 and answers on the page', async () => {
    await phone.click('#ops-start');
    await phone.locator('dialog[open] #confirm-text').waitFor();
    assert.equal(await phone.locator('#confirm-submit').isDisabled(), true);
    await phone.fill('#confirm-text', '启动实盘');
    await phone.click('#confirm-submit');
    // The account has no live credentials: refused, and said so.
    await phone.locator('#ops-engine-answer', { hasText: '请先在系统设置中配置对应环境的 OKX API 凭据' }).waitFor();
  });

  await step('the admin audit trail shows 运维：开启交易对', async () => {
    await admin.selectOption('#account-select', { label: ACCOUNT });
    await admin.locator('#view-tabs button', { hasText: '日志' }).click();
    await admin.locator('table.audit td', { hasText: '运维：开启交易对' }).waitFor();
    await shooter(admin, shots)('ops-03-audit');
  });

  await step('delete the account label with the typed confirmation', async () => {
    await admin.locator('#view-tabs button', { hasText: '交易账户' }).click();
    const row = admin.locator('#accounts-panel tbody tr', { hasText: ACCOUNT });
    await row.locator('button[data-action="delete"]').click();
    await admin.locator('dialog[open] input[type="text"]').fill(ACCOUNT);
    await admin.locator('dialog[open] input[type="checkbox"]').check();
    await admin.locator('dialog[open] button[type="submit"]').click();
    await admin.locator('#console-notice', { hasText: '账户标签已删除，本机数据已保留' }).waitFor();
    await admin.locator('#accounts-panel tbody tr', { hasText: ACCOUNT }).waitFor({ state: 'detached' });
    assert.equal(await admin.locator('#account-select option', { hasText: ACCOUNT }).count(), 0);
  });

  await step('nothing was blocked by the content security policy', async () => {
    assert.deepEqual(blockedByPolicy(problems), []);
  });
} finally {
  await browser.close();
  ops.kill('SIGTERM');
}
finish(failed(), 'operator console browser test');
