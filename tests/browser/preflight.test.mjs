// The startup preflight page in a real browser: older exposure placed by hand
// on the simulator (a position, a resting limit order, a conditional take
// profit) is shown per contract, enrolled after a confirmation, and then shown
// on the overview apart from the strategy's layers. Runs after the flow test on
// the same console (demo credentials saved, engine stopped).
import assert from 'node:assert/strict';
import { blockedByPolicy, firstPage, launch, logIn, openTab, screenshotDir, shooter, steps } from './lib.mjs';

const base = process.env.HARBROOK_URL;
const simulator = process.env.HARBROOK_SIMULATOR_URL;
const shots = screenshotDir();
assert.ok(base && simulator && process.env.HARBROOK_USER && process.env.HARBROOK_PASSWORD);

const SYMBOL = 'BTC-USDC-SWAP';
const browser = await launch({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN' });
const { page, problems } = await firstPage(browser.context);
const shot = shooter(page, shots);
const tab = (label) => openTab(page, label);
const { step, failed } = steps({ onFail: () => shot('preflight-failed') });

async function control(name, args) {
  const answer = await fetch(`${simulator}/__control/${name}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args),
  });
  const body = await answer.json();
  assert.equal(answer.status, 200, `${name}: ${body.error}`);
  return body.result;
}

try {
  await step('preflight page: review, confirmed enrolment, overview, renewed enrolment', async () => {
    await logIn(page, base + '/', process.env.HARBROOK_USER, process.env.HARBROOK_PASSWORD);

    // A contract the strategy has never traded, with older exposure on the exchange.
    await tab('交易对参数');
    await page.click('#editor-add');
    await page.fill('#editor-symbol', SYMBOL);
    await page.click('#editor-save');
    await page.locator('#editor-status', { hasText: `已新增 ${SYMBOL}` }).waitFor();
    const px = await control('price', { instId: SYMBOL });
    await control('set_position', { instId: SYMBOL, posSide: 'long', pos: 3, avgPx: px });
    await control('manual_order', { order: { instId: SYMBOL, tdMode: 'cross', side: 'sell', posSide: 'long',
      ordType: 'limit', sz: '1', px: String(Math.round(px * 1.2)) } });
    await control('add_algo_order', { algo: { instId: SYMBOL, side: 'sell', posSide: 'long', sz: '1',
      reduceOnly: 'true', tpTriggerPx: String(Math.round(px * 1.3)), tpOrdPx: '-1' } });

    await tab('启动前检查');
    await page.selectOption('#preflight-mode', 'demo');
    await page.click('#preflight-run');
    const card = page.locator(`.preflight-contract[data-symbol="${SYMBOL}"]`);
    await card.waitFor();
    assert.match(await card.locator('dl').textContent(), /多 3 张 · 空 0 张.*1 笔.*1 笔/);
    assert.equal(await card.locator('.preflight-orders tbody tr').count(), 1);
    assert.match(await card.locator('.preflight-algos tbody tr').textContent(), /固定张数止盈.*市价/);
    await shot('preflight-01-candidates');

    // The confirmation needs the explicit choice to keep the older exposure.
    await page.click('#preflight-enrol');
    const dialog = page.locator('dialog.confirm-dialog[open]');
    await dialog.waitFor();
    assert.ok(await dialog.locator('button[type="submit"]').isDisabled());
    await dialog.locator('input[type="checkbox"]').check();
    await dialog.locator('button[type="submit"]').click();
    await page.locator('#preflight-answer', { hasText: '旧仓旧单已单独登记；交易引擎尚未启动' }).waitFor();
    await shot('preflight-02-enrolled');

    await page.click('#preflight-run');
    await page.locator(`#preflight-existing tr[data-symbol="${SYMBOL}"]`, { hasText: '多 3 张 · 空 0 张' }).waitFor();
    assert.equal(await page.locator(`.preflight-contract[data-symbol="${SYMBOL}"]`).count(), 0);

    await tab('策略总览');
    const inventory = page.locator(`#contracts tr.inventory[data-symbol="${SYMBOL}"]`);
    await inventory.waitFor();
    assert.match(await inventory.textContent(), /旧仓单独记账.*多 3 张 · 空 0 张；旧挂单 1 笔；旧条件单 1 笔/);
    await shot('preflight-03-overview');

    // A further conditional order on the enrolled contract: the strategy holds
    // nothing there, so the preflight offers to enrol the contract again.
    await control('add_algo_order', { algo: { instId: SYMBOL, side: 'sell', posSide: 'long', sz: '1',
      reduceOnly: 'true', tpTriggerPx: String(Math.round(px * 1.4)), tpOrdPx: '-1' } });
    await tab('启动前检查');
    await page.click('#preflight-run');
    const renewal = page.locator(`.preflight-contract[data-symbol="${SYMBOL}"][data-renewal="true"]`);
    await renewal.waitFor();
    assert.match(await renewal.locator('.pill').textContent(), /可重新登记/);
    assert.match(await renewal.locator('.preflight-renewal').textContent(), /已单独记账（多 3 张 · 空 0 张）.*替换原记录/);
    assert.equal(await renewal.locator('.preflight-algos tbody tr').count(), 2);
    await shot('preflight-04-renewal');
    await page.click('#preflight-enrol');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), new RegExp(`其中 ${SYMBOL} 的原隔离记录将以交易所当前状态替换`));
    await dialog.locator('input[type="checkbox"]').check();
    await dialog.locator('button[type="submit"]').click();
    await page.locator('#preflight-answer', { hasText: '旧仓旧单已单独登记；交易引擎尚未启动' }).waitFor();
    await shot('preflight-05-renewed');
    await tab('策略总览');
    await page.locator(`#contracts tr.inventory[data-symbol="${SYMBOL}"]`, { hasText: '旧条件单 2 笔' }).waitFor();
    assert.deepEqual(blockedByPolicy(problems), []);
  });
} finally {
  await browser.close();
}
if (failed()) process.exit(1);
