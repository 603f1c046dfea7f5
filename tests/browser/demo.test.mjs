// `Harbrook demo` in a real browser: log in with the password the demo printed,
// find the demo contracts configured and switched off and the demo credentials
// saved, switch a contract on, start the demo engine and see its first layer on
// the overview while the simulator's market walks. run-demo.sh starts the demo
// and stops it afterwards. Screenshots go to HARBROOK_SCREENSHOTS.
import assert from 'node:assert/strict';
import { blockedByPolicy, finish, firstPage, launch, logIn, openTab, screenshotDir, shooter, steps } from './lib.mjs';

const base = process.env.HARBROOK_URL;
const user = process.env.HARBROOK_USER;
const password = process.env.HARBROOK_PASSWORD;
const shots = screenshotDir();
assert.ok(base && user && password, 'HARBROOK_URL, HARBROOK_USER and HARBROOK_PASSWORD are required');

const CONTRACTS = ['BTC-USDT-SWAP', 'ETH-USDT-SWAP', 'BTC-USDT-301227'];
const SYMBOL = 'ETH-USDT-SWAP';
const browser = await launch({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN' });
const { page, problems } = await firstPage(browser.context);
const shot = shooter(page, shots, 'demo-');
const tab = (label) => openTab(page, label);
const { step, failed } = steps({ chained: true, onFail: () => shot('failed') });

async function confirm() {
  const dialog = page.locator('dialog.confirm-dialog[open]');
  await dialog.waitFor();
  await dialog.locator('button[type="submit"]').click();
  await dialog.waitFor({ state: 'detached' });
}

try {
  await step('log in with the printed password', async () => {
    await logIn(page, base + '/', user, password);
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
    assert.deepEqual(blockedByPolicy(problems), []);
  });
} finally {
  await browser.close();
}

console.log(`screenshots in ${shots}`);
finish(failed(), 'demo browser test');
