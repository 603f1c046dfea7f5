// `Harbrook demo` in a real browser: log in with the password the demo printed,
// find the demo contracts configured and switched off and the demo credentials
// saved, switch a contract on, start the demo engine and see its first layer on
// the overview while the simulator's market walks. run-demo.sh starts the demo
// and stops it afterwards. Screenshots go to HARBROOK_SCREENSHOTS.
import { chromium } from 'playwright-core';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

const base = process.env.HARBROOK_URL;
const user = process.env.HARBROOK_USER;
const password = process.env.HARBROOK_PASSWORD;
const shots = process.env.HARBROOK_SCREENSHOTS || join(tmpdir(), 'harbrook-screenshots');
assert.ok(base && user && password, 'HARBROOK_URL, HARBROOK_USER and HARBROOK_PASSWORD are required');
mkdirSync(shots, { recursive: true });

const CONTRACTS = ['BTC-USDT-SWAP', 'ETH-USDT-SWAP', 'BTC-USDT-301227'];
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
    await shot('failed').catch(() => {});
    console.log(`FAIL ${name}\n     ${err.message.split('\n').join('\n     ')}`);
  }
}

const problems = [];
const page = context.pages()[0] || await context.newPage();
page.on('pageerror', (err) => problems.push(err.message));
page.on('console', (message) => { if (message.type() === 'error') problems.push(message.text()); });
page.setDefaultTimeout(15000);
const shot = (name) => page.screenshot({ path: join(shots, `demo-${name}.png`), fullPage: true });
const tab = (label) => page.locator('#view-tabs button', { hasText: label }).click();

async function confirm() {
  const dialog = page.locator('dialog.confirm-dialog[open]');
  await dialog.waitFor();
  await dialog.locator('button[type="submit"]').click();
  await dialog.waitFor({ state: 'detached' });
}

try {
  await step('log in with the printed password', async () => {
    await page.goto(base + '/');
    await page.fill('#login-username', user);
    await page.fill('#login-password', password);
    await page.click('#login-submit');
    await page.locator('#console-view').waitFor({ state: 'visible' });
    await page.locator('#engine-card').waitFor();
  });

  await step('the demo credentials are saved and never shown', async () => {
    await tab('引擎与设置');
    await page.locator('#cred-demo .pill', { hasText: '已配置' }).waitFor();
    assert.equal(await page.inputValue('#cred-demo-secret_key'), '');
    await shot('01-settings');
  });

  await step('the account details open on the demo, the only mode with credentials', async () => {
    await page.locator('#view-tabs button[data-view="details"]').click();
    await page.locator('.details-bar').waitFor({ state: 'visible' });
    assert.equal(await page.locator('.details-select select').first().inputValue(), 'demo');
    // The monitor's first collection has read every section, the windowed
    // ones included, before the engine trades.
    await page.locator('[data-section="withdrawals"] .details-age', { hasText: /^更新于/ })
      .waitFor({ timeout: 120000 });
    assert.equal(await page.locator('[data-section="fills"] table.data tbody tr').count(), 0);
  });

  await step('two swaps and a dated future are configured, each switched off', async () => {
    await tab('交易对参数');
    for (const symbol of CONTRACTS) {
      await page.locator(`#editor-list tr[data-symbol="${symbol}"] .switch`, { hasText: '已暂停' }).waitFor();
    }
    await shot('02-contracts-paused');
  });

  await step('switch one on', async () => {
    await page.locator(`#editor-list tr[data-symbol="${SYMBOL}"] .switch`).click();
    await page.locator(`#editor-list tr[data-symbol="${SYMBOL}"] .switch`, { hasText: '已开启' }).waitFor();
  });

  await step('start the demo engine', async () => {
    await tab('引擎与设置');
    await page.locator('#start-demo:not([disabled])').click();
    await confirm();
    await page.locator('#engine-state', { hasText: '运行中' }).waitFor({ timeout: 60000 });
  });

  await step('the overview shows the first layer open, short as configured', async () => {
    await tab('策略总览');
    const row = page.locator(`#contracts tr[data-symbol="${SYMBOL}"]:not(.note)`);
    await row.locator('td', { hasText: /^[1-3] \/ 3$/ }).waitFor({ timeout: 90000 });
    const cells = await row.locator('td').allTextContents();
    assert.equal(cells[2], '空');
    assert.notEqual(cells[4], '—', 'average price');
    await shot('03-overview-layer-open');
  });

  await step('the account details open on the demo and show the engine\'s fill soon', async () => {
    await page.locator('#view-tabs button[data-view="details"]').click();
    await page.locator('.details-bar').waitFor({ state: 'visible' });
    assert.equal(await page.locator('.details-select select').first().inputValue(), 'demo');
    await page.locator('[data-section="balance"] table.data tbody tr').first()
      .waitFor({ state: 'visible', timeout: 120000 });
    // The simulated account had no fills before the engine's layer, and its
    // windowed sections were read before it: the layer's fill shows within a
    // few minutes rather than at their quarter-hourly refresh.
    await page.locator('[data-section="fills"] table.data tbody tr', { hasText: SYMBOL }).first()
      .waitFor({ state: 'visible', timeout: 240000 });
    await page.locator('[data-section="bills"] table.data tbody tr', { hasText: SYMBOL }).first()
      .waitFor({ state: 'visible', timeout: 60000 });
    await shot('04-monitor');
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
  console.log('demo browser test failed');
  process.exit(1);
}
console.log('demo browser test passed');
