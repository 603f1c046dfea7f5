// The whole trading life of one account driven through the admin console in a
// real browser: demo credentials for the loopback simulator, a contract added
// and switched on, the demo engine started, a layer seen on the overview, the
// engine stopped, the logs read. Screenshots go to HARBROOK_SCREENSHOTS.
import { chromium } from 'playwright-core';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

const base = process.env.HARBROOK_URL;
const user = process.env.HARBROOK_USER;
const password = process.env.HARBROOK_PASSWORD;
const simulator = process.env.HARBROOK_SIMULATOR_URL;
const shots = process.env.HARBROOK_SCREENSHOTS || join(tmpdir(), 'harbrook-screenshots');
assert.ok(base && user && password && simulator,
  'HARBROOK_URL, HARBROOK_USER, HARBROOK_PASSWORD and HARBROOK_SIMULATOR_URL are required');
mkdirSync(shots, { recursive: true });

const SYMBOL = 'ETH-USDT-SWAP';
const profile = mkdtempSync(join(tmpdir(), 'harbrook-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1440, height: 900 },
  locale: 'zh-CN',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});

const problems = [];
let failed = false;
let skipRest = false;
async function step(name, body) {
  if (skipRest) {
    console.log(`skip ${name}`);
    return;
  }
  try {
    await body();
    console.log(`ok   ${name}`);
  } catch (err) {
    failed = true;
    skipRest = true;  // every step builds on the one before
    console.log(`FAIL ${name}\n     ${err.message.split('\n').join('\n     ')}`);
  }
}

const page = context.pages()[0] || await context.newPage();
page.on('console', (message) => { if (message.type() === 'error') problems.push(message.text()); });
page.on('pageerror', (err) => problems.push(err.message));
page.setDefaultTimeout(15000);
const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
const tab = (label) => page.locator('#view-tabs button', { hasText: label }).click();

// Answers a confirmation dialog, typing its text when one is asked for.
async function confirmWith(text, check) {
  const dialog = page.locator('dialog.confirm-dialog[open]');
  await dialog.waitFor();
  if (text !== undefined) await dialog.locator('input[type="text"]').fill(text);
  if (check) await dialog.locator('input[type="checkbox"]').check();
  await dialog.locator('button[type="submit"]').click();
  await dialog.waitFor({ state: 'detached' });
}

try {
  await step('log in', async () => {
    await page.goto(base + '/');
    await page.fill('#login-username', user);
    await page.fill('#login-password', password);
    await page.click('#login-submit');
    await page.locator('#console-view').waitFor({ state: 'visible' });
    await page.locator('#engine-card').waitFor();
    await shot('01-overview-empty');
  });

  await step('save the simulator demo credentials; they are never shown back', async () => {
    await tab('引擎与设置');
    const form = page.locator('#cred-demo');
    await form.waitFor();
    await page.fill('#cred-demo-api_key', 'sim-demo-key');
    await page.fill('#cred-demo-secret_key', 'sim-demo-secret');
    await page.fill('#cred-demo-passphrase', 'sim-demo-pass');
    await form.locator('button[type="submit"]').click();
    await page.locator('#settings-status', { hasText: 'API 已加密保存' }).waitFor();
    await page.locator('#cred-demo .pill', { hasText: '已配置' }).waitFor();
    assert.equal(await page.inputValue('#cred-demo-secret_key'), '');
    const html = await page.content();
    assert.ok(!html.includes('sim-demo-secret') && !html.includes('sim-demo-pass'));
    await shot('02-settings-credentials');
  });

  await step('add a contract: a refusal shows at its field, then it is stored paused', async () => {
    await tab('交易对参数');
    await page.click('#editor-add');
    await page.fill('#editor-symbol', SYMBOL);
    await page.fill('#editor-sz', '-1');
    await page.click('#editor-save');
    await page.locator('.field[data-key="sz"] .field-error', { hasText: '基础下单量' }).waitFor();
    await page.fill('#editor-sz', '1');
    await page.locator('#ladder-preview table').waitFor();
    await shot('03-editor-preview');
    await page.click('#editor-save');
    await page.locator('#editor-status', { hasText: `已新增 ${SYMBOL}` }).waitFor();
    await page.locator(`#editor-list tr[data-symbol="${SYMBOL}"] .switch`, { hasText: '已暂停' }).waitFor();
  });

  await step('switch it on', async () => {
    await page.locator(`#editor-list tr[data-symbol="${SYMBOL}"] .switch`).click();
    await page.locator(`#editor-list tr[data-symbol="${SYMBOL}"] .switch`, { hasText: '已开启' }).waitFor();
  });

  await step('start the demo engine', async () => {
    await tab('引擎与设置');
    await page.locator('#start-demo:not([disabled])').click();
    await confirmWith();
    await page.locator('#settings-status', { hasText: '已提交启动' }).waitFor();
    await page.locator('#engine-state', { hasText: '运行中' }).waitFor({ timeout: 60000 });
  });

  await step('the overview shows the first layer open', async () => {
    await tab('策略总览');
    const row = page.locator(`#contracts tr[data-symbol="${SYMBOL}"]:not(.note)`);
    await row.locator('td', { hasText: /^1 \/ 3$/ }).waitFor({ timeout: 60000 });
    const cells = await row.locator('td').allTextContents();
    assert.equal(cells[2], '多');
    assert.notEqual(cells[4], '—', 'average price');
    assert.notEqual(cells[6], '—', 'next add price');
    await page.locator('#engine-card .pill', { hasText: '运行中' }).waitFor();
    await shot('04-overview-layer-open');
  });

  await step('a position changed on the exchange blocks the contract and shows both sides', async () => {
    const answer = await fetch(`${simulator}/__control/set_position`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ account: 'demo', instId: SYMBOL, posSide: 'long', pos: 2.5, avgPx: 3000 }),
    });
    assert.equal(answer.status, 200);
    const note = page.locator(`#contracts tr.note.bad[data-symbol="${SYMBOL}"]`);
    await note.locator('.compare').waitFor({ timeout: 60000 });
    const text = await note.textContent();
    assert.match(text, /交易所持仓与策略记录不一致/);
    assert.match(text, /策略记录/);
    assert.match(text, /交易所持仓/);
    await shot('05-overview-position-mismatch');
  });

  await step('stop the engine with 停止引擎', async () => {
    await tab('引擎与设置');
    await page.locator('#stop-engine:not([disabled])').click();
    await confirmWith('停止引擎');
    await page.locator('#engine-state', { hasText: '已停止' }).waitFor({ timeout: 60000 });
    await shot('06-settings-stopped');
  });

  await step('read the logs: the audit trail and the strategy log', async () => {
    await tab('日志');
    await page.locator('table.audit td', { hasText: '请求停止交易引擎' }).waitFor();
    for (const action of ['更新 API 配置', '新增交易对', '开启交易对', '请求启动交易引擎']) {
      assert.ok(await page.locator('table.audit td', { hasText: action }).count() >= 1, action);
    }
    await shot('07-logs-audit');
    await page.locator('.subtabs button', { hasText: '策略日志' }).click();
    await page.locator('.log-lines', { hasText: SYMBOL }).waitFor();
    const text = await page.locator('.log-lines').textContent();
    assert.ok(!text.includes('sim-demo-secret'));
    await shot('08-logs-strategy');
  });

  await step('nothing was blocked by the content security policy', async () => {
    const blocked = problems.filter((text) => /Content Security Policy|Refused to/i.test(text));
    assert.deepEqual(blocked, []);
  });
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}

console.log(`screenshots in ${shots}`);
if (failed) {
  console.log('browser flow failed');
  process.exit(1);
}
console.log('browser flow passed');
