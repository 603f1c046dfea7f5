// The 回测 page in a real browser: a backtest of the account's contract over
// the history cache runs in the background with progress and shows its
// summary and charts; a second run is compared with the first; the orders
// download as CSV; a sweep of 2 x 2 combinations shows its table with the
// Pareto front, sorts, and writes a chosen row through the editor's write
// path after confirmation. Screenshots go to HARBROOK_SCREENSHOTS.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { launch, logIn, openTab, screenshotDir, shooter, steps } from './lib.mjs';

const base = process.env.HARBROOK_URL;
const user = process.env.HARBROOK_USER;
const password = process.env.HARBROOK_PASSWORD;
const data = process.env.HARBROOK_DATA;
const shots = screenshotDir();
assert.ok(base && user && password && data, 'HARBROOK_URL, HARBROOK_USER, HARBROOK_PASSWORD and HARBROOK_DATA are required');

const SYMBOL = 'BTC-USDT-SWAP';
const browser = await launch({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN', acceptDownloads: true });
const { context } = browser;
const problems = [];
const page = context.pages()[0] || await context.newPage();
// Failed loads are judged by their answers below (the session probe before
// login answers 401).
page.on('console', (message) => {
  if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) problems.push(message.text());
});
page.on('response', (response) => {
  const url = new URL(response.url());
  if (response.status() >= 400 && url.pathname !== '/api/session') problems.push(`${response.status()} ${url.pathname}`);
});
page.on('pageerror', (err) => problems.push(err.message));
page.setDefaultTimeout(30000);
const shot = shooter(page, shots);
const tab = (label) => openTab(page, label);
const { step, failed } = steps({ onFail: () => shot('backtest-failed') });
const confirmDialog = async () => {
  await page.locator('dialog.confirm-dialog button.primary').click();
  await page.locator('dialog.confirm-dialog').waitFor({ state: 'detached' });
};
const stateFile = () => readFileSync(join(data, 'orvo.json'), 'utf8');

try {
  await step('backtest page: run, compare, orders CSV, sweep and its applied row', async () => {
    await logIn(page, base, user, password);
    const configBefore = stateFile();

    await tab('回测');
    await page.locator(`#bt-run-form input[data-symbol="${SYMBOL}"]`).check();
    await page.fill('#bt-from', '2024-03-01');
    await page.fill('#bt-to', '2024-03-03');
    await page.click('#bt-start');
    await confirmDialog();
    await page.locator('#bt-run-status', { hasText: '回测已开始' }).waitFor();
    const first = page.locator('#bt-jobs tr[data-state]').first();
    await page.locator('#bt-jobs tr[data-state="done"]').first().waitFor({ timeout: 60000 });
    // The finished run is drawn: its summary and the three charts.
    await page.locator('#bt-detail .bt-summary').waitFor();
    await page.locator('#bt-detail [data-chart="equity"] canvas').waitFor();
    await page.locator(`#bt-detail [data-chart="price-${SYMBOL}"] canvas`).waitFor();
    await page.locator(`#bt-detail [data-chart="notional-${SYMBOL}"] canvas`).waitFor();
    const summaryText = await page.locator('#bt-detail .bt-summary').innerText();
    assert.match(summaryText, /2024-03-01T00:00:00Z – 2024-03-03T00:00:00Z/);
    assert.match(summaryText, /轮次/);
    await shot('backtest-01-run');

    // A second run with another balance, then the two compared side by side.
    await page.fill('#bt-balance', '5000');
    await page.click('#bt-start');
    await confirmDialog();
    await page.waitForFunction(() => document.querySelectorAll('#bt-jobs tr[data-state="done"]').length === 2, null, { timeout: 60000 });
    const boxes = page.locator('#bt-jobs input[data-compare]');
    await boxes.nth(0).check();
    await boxes.nth(1).check();
    await page.locator('#bt-compare .bt-summary').waitFor();
    const compareText = await page.locator('#bt-compare .bt-summary').innerText();
    assert.match(compareText, /5,000\.00/);
    assert.match(compareText, /10,000\.00/);
    await shot('backtest-02-compare');

    // The orders of a run as CSV.
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#bt-jobs a.bt-download').first().click()]);
    const csv = readFileSync(await download.path(), 'utf8');
    assert.ok(csv.startsWith('time,symbol,side,pos_side,ord_type,layer,size,price,fill_price,fee,pnl,state,cl_ord_id\n'));
    assert.ok(csv.includes(`,${SYMBOL},buy,long,market,0,0.01,`), csv.slice(0, 400));
    assert.equal(first === null, false);

    // A sweep: zy x martingale.k, 4 combinations.
    await page.selectOption('#bt-sweep-form select[data-param="0"]', 'zy');
    await page.fill('#bt-sweep-form input[data-values="0"]', '0.002, 0.004');
    await page.selectOption('#bt-sweep-form select[data-param="1"]', 'martingale.k');
    await page.fill('#bt-sweep-form input[data-values="1"]', '2, 3');
    await page.locator('#bt-combos', { hasText: '4 个组合' }).waitFor();
    await page.click('#bt-sweep-start');
    await confirmDialog();
    await page.locator('#bt-sweep-status', { hasText: '参数扫描已开始' }).waitFor();
    await page.locator('#bt-sweep-rows tr').nth(3).waitFor({ timeout: 90000 });
    assert.equal(await page.locator('#bt-sweep-rows tr').count(), 4);
    assert.ok(await page.locator('#bt-sweep-rows tr[data-pareto="true"]').count() >= 1);
    // Sorting by drawdown puts the smallest drawdown first.
    await page.locator('.bt-sweep th[data-sort="max_drawdown"]').click();
    const drawdowns = await page.locator('#bt-sweep-rows tr td:nth-child(4)').allInnerTexts();
    const values = drawdowns.map((t) => Number(t.replace('%', '')));
    assert.deepEqual(values, [...values].sort((a, b) => a - b));
    await shot('backtest-03-sweep');
    // Nothing was written so far.
    assert.equal(stateFile(), configBefore);

    // Apply the first row after confirmation, through the editor's write path.
    const firstRow = page.locator('#bt-sweep-rows tr').first();
    const zy = Number(await firstRow.locator('td').nth(0).innerText());
    await firstRow.locator('button', { hasText: '应用' }).click();
    await page.locator('dialog.confirm-dialog', { hasText: '编辑器的保存' }).waitFor();
    await shot('backtest-04-apply-confirm');
    await confirmDialog();
    await page.locator('#bt-sweep-status.ok').waitFor();
    const written = JSON.parse(stateFile());
    assert.equal(written.symbols[SYMBOL].zy, zy);
    assert.equal(written.symbols[SYMBOL].entrading, false);
    await shot('backtest-05-applied');

    assert.deepEqual(problems, []);
  });
} finally {
  await browser.close();
}
process.exit(failed() ? 1 : 0);
