// The whole trading life of one account driven through the admin console in a
// real browser: demo credentials for the loopback simulator, contracts added
// and switched on, the demo engine started, a layer seen on the overview, a
// stop loss that sets the risk lock and its release, a position mismatch, the
// engine stopped, dated futures near and far from expiry, the logs read.
// Screenshots go to HARBROOK_SCREENSHOTS.
import { renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { blockedByPolicy, finish, firstPage, launch, logIn, openTab, screenshotDir, shooter, steps } from './lib.mjs';

const base = process.env.HARBROOK_URL;
const user = process.env.HARBROOK_USER;
const password = process.env.HARBROOK_PASSWORD;
const simulator = process.env.HARBROOK_SIMULATOR_URL;
const data = process.env.HARBROOK_DATA;
const shots = screenshotDir();
assert.ok(base && user && password && simulator && data,
  'HARBROOK_URL, HARBROOK_USER, HARBROOK_PASSWORD, HARBROOK_SIMULATOR_URL and HARBROOK_DATA are required');

const SYMBOL = 'ETH-USDT-SWAP';
// A short with its stop price above the market; the simulator starts BTC at 60000.
const LOCKED = 'BTC-USDT-SWAP';
const STOP_PRICE = 61000;
const browser = await launch({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN' });
const { context } = browser;
const { page, problems } = await firstPage(context);
const shot = shooter(page, shots);
const tab = (label) => openTab(page, label);
const { step, failed } = steps({ chained: true, onFail: () => shot('failed') });

// One control operation of the exchange simulator.
async function control(name, args) {
  const answer = await fetch(`${simulator}/__control/${name}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const body = await answer.json();
  assert.equal(answer.status, 200, `${name}: ${body.error}`);
  return body.result;
}

// The editor's add form, filled and saved; the contract is stored paused.
async function addContract(symbol, fields = {}, direction, hint) {
  await tab('交易对参数');
  await page.click('#editor-add');
  await page.fill('#editor-symbol', symbol);
  if (direction) await page.selectOption('#editor-dkcs', direction);
  for (const [key, value] of Object.entries(fields)) await page.fill(`#editor-${key}`, String(value));
  if (hint) {
    await page.locator('#editor-jgjd-hint', { hasText: hint }).waitFor();
    await shot(`editor-hint-${symbol}`);
  }
  await page.click('#editor-save');
  await page.locator('#editor-status', { hasText: `已新增 ${symbol}` }).waitFor();
  await page.locator(`#editor-list tr[data-symbol="${symbol}"] .switch`, { hasText: '已暂停' }).waitFor();
}

// The overview's "更新于" stamp changes: one more poll has been drawn.
async function nextPoll() {
  const stamp = page.locator('#overview-updated');
  const before = await stamp.textContent();
  await page.waitForFunction((text) => document.querySelector('#overview-updated').textContent !== text, before);
}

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
    await logIn(page, base + '/', user, password);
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

  await step('a poll answered after a switch does not put the state from before it back', async () => {
    const toggle = page.locator(`#editor-list tr[data-symbol="${SYMBOL}"] .switch`);
    // Mark each JSON answer once the page's own handling of it is done: a task
    // queued when the body is read runs after the promise chain that reads it.
    await page.evaluate(() => {
      if (window.__answered) return;
      window.__answered = [];
      const read = Response.prototype.json;
      Response.prototype.json = function json() {
        const url = this.url;
        return read.call(this).then((value) => {
          setTimeout(() => window.__answered.push(url), 0);
          return value;
        });
      };
    });
    // Hold the answer to the page's next regular reading, switch the contract
    // off while it is on its way, then let the older answer arrive.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let holding = true;
    let caught;
    const polled = new Promise((resolve) => { caught = resolve; });
    await page.route('**/api/dashboard', async (route) => {
      if (holding && route.request().method() === 'GET') {
        holding = false;
        // The server answers now, before the switch; the page gets it later.
        const response = await route.fetch();
        caught();
        await held;
        await route.fulfill({ response }).catch(() => {});
        return;
      }
      await route.continue().catch(() => {});
    });
    try {
      await polled;
      await toggle.click();
      await page.locator(`#editor-list tr[data-symbol="${SYMBOL}"] .switch`, { hasText: '已暂停' }).waitFor();
      const before = await page.evaluate(() => window.__answered.filter((url) => url.endsWith('/api/dashboard')).length);
      release();
      await page.waitForFunction((count) => window.__answered.filter((url) => url.endsWith('/api/dashboard')).length > count,
        before);
      assert.equal(await toggle.textContent(), '已暂停');
    } finally {
      release();
      await page.unroute('**/api/dashboard');
    }
    await toggle.click();
    await page.locator(`#editor-list tr[data-symbol="${SYMBOL}"] .switch`, { hasText: '已开启' }).waitFor();
  });

  await step('add a short with a stop price and no position limit; switched on in a second window, the first follows', async () => {
    // Saved anyway with two price decimals, which the form warns about.
    await addContract(LOCKED, { cwsx: 0, zsk: STOP_PRICE }, 'short', 'tickSz=0.1：价格小数位最多 1');
    const other = await context.newPage();
    try {
      await other.goto(base + '/');
      const toggle = other.locator(`#contracts tr[data-symbol="${LOCKED}"]:not(.note) .switch`);
      await toggle.click();
      await other.locator('#overview-status', { hasText: `${LOCKED} 已开启新开及加仓` }).waitFor();
    } finally {
      await other.close();
    }
    await page.locator(`#editor-list tr[data-symbol="${LOCKED}"] .switch`, { hasText: '已开启' }).waitFor();
  });

  await step('start the demo engine', async () => {
    await tab('引擎与设置');
    await page.locator('#start-demo:not([disabled])').click();
    await confirmWith();
    await page.locator('#settings-status', { hasText: '已提交启动' }).waitFor();
    await page.locator('#engine-state', { hasText: '运行中' }).waitFor({ timeout: 60000 });
    assert.doesNotMatch(await page.locator('#engine-controls').textContent(), /null|undefined/);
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
    // The engine's release beside the console's: the same build here.
    const release = await page.locator('#console-version').textContent();
    assert.ok((await page.locator('#engine-card .facts').textContent()).includes(`引擎版本${release}控制台版本${release}`));
    assert.equal(await page.locator('#engine-version-note').count(), 0);
    // An engine started before an upgrade reports its older release.
    const dashboards = '**/api/dashboard*';
    await page.route(dashboards, async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      body.engine.version = '2026.01.01.1';
      await route.fulfill({ response, json: body });
    });
    await page.locator('#engine-version-note', { hasText: `引擎仍以启动时的版本 2026.01.01.1 运行，控制台已是 ${release}` }).waitFor();
    assert.ok((await page.locator('#engine-card .facts').textContent()).includes(`引擎版本2026.01.01.1控制台版本${release}`));
    await shot('04-overview-engine-older-release');
    await page.unroute(dashboards);
    await page.locator('#engine-version-note').waitFor({ state: 'detached' });
    assert.ok(await page.locator('#overview-last-report').isHidden());
    await shot('04-overview-layer-open');
  });

  await step('a price precision finer than the exchange step blocks the contract until it is corrected', async () => {
    // BTC's tickSz is 0.1; the default two price decimals do not fit it.
    const note = page.locator(`#contracts tr.note.bad[data-symbol="${LOCKED}"]`, { hasText: '价格精度不匹配' });
    await note.waitFor({ timeout: 60000 });
    assert.match(await note.textContent(), /请在“交易对参数”中调小该合约的价格小数位后保存/);
    await shot('05-overview-precision-blocked');
    await tab('交易对参数');
    await page.locator(`#editor-list tr[data-symbol="${LOCKED}"] button`, { hasText: '编辑' }).click();
    await page.locator('#editor-jgjd-hint', { hasText: '价格小数位最多 1' }).waitFor();
    await page.fill('#editor-jgjd', '1');
    assert.equal(await page.locator('#editor-jgjd-hint').textContent(), '');
    await page.click('#editor-save');
    await page.locator('#editor-status', { hasText: `已保存 ${LOCKED} 的参数` }).waitFor();
    await tab('策略总览');
  });

  await step('the price crosses the stop: the contract is risk-locked and the overview says what to do', async () => {
    const row = page.locator(`#contracts tr[data-symbol="${LOCKED}"]:not(.note)`);
    await row.locator('td', { hasText: /^1 \/ 3$/ }).waitFor({ timeout: 60000 });
    assert.equal((await row.locator('td').allTextContents())[2], '空');
    await control('set_price', { instId: LOCKED, px: STOP_PRICE + 500 });
    await row.locator('.pill', { hasText: '已锁定' }).waitFor({ timeout: 60000 });
    const note = page.locator(`#contracts tr.note.warn[data-symbol="${LOCKED}"]`, { hasText: '风控锁已触发' });
    assert.match(await note.textContent(), /输入合约名称解除风控锁/);
    await shot('06-overview-risk-locked');
  });

  await step('a release queued for an earlier run of the engine is not applied, and the overview says so', async () => {
    // A command in the console's format whose engine is not the running one,
    // as after an engine restart between the request and its application.
    const queue = join(data, 'runtime', 'commands.json');
    const command = { id: 'a'.repeat(24), symbol: LOCKED, at: Date.now() / 1000, engine_id: '0'.repeat(24) };
    writeFileSync(`${queue}.tmp`, JSON.stringify([command]));
    renameSync(`${queue}.tmp`, queue);
    const note = page.locator(`#contracts tr.note.warn[data-symbol="${LOCKED}"]`, { hasText: '属于已结束的引擎运行' });
    await note.waitFor({ timeout: 60000 });
    assert.match(await note.textContent(), /^BTC-USDT-SWAP 解除风控锁请求（提交于 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d）属于已结束的引擎运行，未应用；如仍需解除请重新提交。$/);
    await page.locator(`#contracts tr[data-symbol="${LOCKED}"]:not(.note) .pill`, { hasText: '已锁定' }).waitFor();
    await shot('06b-overview-release-of-an-earlier-run');
  });

  await step('the release dialog on the overview asks for the exact contract name; cancel changes nothing', async () => {
    await page.locator(`#contracts tr[data-symbol="${LOCKED}"]:not(.note) button`, { hasText: '解除' }).click();
    const dialog = page.locator('dialog.confirm-dialog[open]');
    await dialog.waitFor();
    const submit = dialog.locator('button[type="submit"]');
    assert.ok(await submit.isDisabled());
    await dialog.locator('input[type="text"]').fill('BTC-USDT');
    assert.ok(await submit.isDisabled(), 'a partial name must not release the lock');
    await dialog.locator('input[type="text"]').fill(LOCKED);
    assert.ok(await submit.isEnabled());
    await dialog.locator('button', { hasText: '取消' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.locator(`#contracts tr[data-symbol="${LOCKED}"]:not(.note) .pill`, { hasText: '已锁定' }).waitFor();
    assert.ok(await page.locator('#overview-status').isHidden());
  });

  await step('a refused release stays on the overview while it keeps refreshing', async () => {
    // The console's own refusal when the worker's heartbeat is old, answered
    // here for this one request.
    const refusal = '引擎心跳过期，无法安全提交解锁';
    const route = `**/api/symbols/${LOCKED}/unlock`;
    await page.route(route, (request) => request.fulfill({
      status: 400, contentType: 'application/json', body: JSON.stringify({ error: refusal }),
    }));
    try {
      await page.locator(`#contracts tr.note[data-symbol="${LOCKED}"] button`, { hasText: '解除风控锁' }).click();
      await confirmWith(LOCKED);
      await page.locator('#overview-status.bad', { hasText: refusal }).waitFor();
      await nextPoll();
      await nextPoll();
      assert.equal(await page.locator('#overview-status').textContent(), refusal);
    } finally {
      await page.unroute(route);
    }
  });

  await step('pause the contract, release its lock in Settings: answered on the page, applied by the engine', async () => {
    // Paused, it opens no new short at a price beyond its stop once released.
    await page.locator(`#contracts tr[data-symbol="${LOCKED}"]:not(.note) .switch`).click();
    await page.locator('#overview-status', { hasText: `${LOCKED} 已暂停新开及加仓` }).waitFor();
    await tab('引擎与设置');
    const item = page.locator('#risk-locks li', { hasText: LOCKED });
    await item.locator('button', { hasText: '解除风控锁' }).click();
    await confirmWith(LOCKED);
    await page.locator('#settings-status.ok', { hasText: `已提交解除 ${LOCKED} 的风控锁` }).waitFor();
    await shot('07-settings-unlock-submitted');
    await page.locator('#risk-locks', { hasText: '没有被风控锁定的交易对' }).waitFor({ timeout: 60000 });
    await tab('策略总览');
    await page.locator(`#contracts tr[data-symbol="${LOCKED}"]:not(.note) .pill`, { hasText: '已锁定' })
      .waitFor({ state: 'detached' });
  });

  await step('a position changed on the exchange blocks the contract and shows both sides', async () => {
    await control('set_position', { account: 'demo', instId: SYMBOL, posSide: 'long', pos: 2.5, avgPx: 3000 });
    const note = page.locator(`#contracts tr.note.bad[data-symbol="${SYMBOL}"]`);
    await note.locator('.compare').waitFor({ timeout: 60000 });
    const text = await note.textContent();
    assert.match(text, /交易所持仓与策略记录不一致/);
    assert.match(text, /请在交易所核对持仓与委托/, 'what to do');
    // The held side is what the engine's check read, shown with its reason
    // (the account snapshot may be up to 20 s older).
    const held = note.locator('.compare table').nth(1);
    assert.match(await held.locator('caption').textContent(), /交易所持仓（引擎核对时读取，\d+ 秒前）/);
    assert.equal(await held.locator('tr', { hasText: '2.5' }).count(), 1);
    assert.deepEqual((await held.locator('tr').nth(1).locator('td').allTextContents()).slice(0, 2), ['多', '2.5']);
    const expected = note.locator('.compare table').first();
    assert.match(await expected.locator('caption').textContent(), /策略记录/);
    assert.deepEqual((await expected.locator('tr').nth(1).locator('td').allTextContents()).slice(0, 2), ['多', '1']);
    await shot('08-overview-position-mismatch');
  });

  await step('stop the engine with 停止引擎', async () => {
    await tab('引擎与设置');
    await page.locator('#stop-engine:not([disabled])').click();
    await confirmWith('停止引擎');
    await page.locator('#engine-state', { hasText: '已停止' }).waitFor({ timeout: 60000 });
    await shot('09-settings-stopped');
  });

  await step('dated futures show their days to delivery, with a warning within 7 days', async () => {
    // A future of the BTC-USDT family delivering in three days, at 08:00 UTC.
    const day = new Date(Date.now() + 3 * 86400000);
    const yymmdd = [day.getUTCFullYear() % 100, day.getUTCMonth() + 1, day.getUTCDate()]
      .map((n) => String(n).padStart(2, '0')).join('');
    const near = `BTC-USDT-${yymmdd}`;
    const far = 'BTC-USDT-301227';
    const expiry = Date.UTC(day.getUTCFullYear(), day.getUTCMonth(), day.getUTCDate(), 8);
    await control('set_instrument', { row: { instId: near, expTime: String(expiry), lever: '50', lotSz: '1', minSz: '1' } });
    await addContract(near);
    await addContract(far);
    await tab('策略总览');
    await page.locator('#overview-last-report', { hasText: '交易引擎未运行' }).waitFor();
    const nearRow = page.locator(`#contracts tr[data-symbol="${near}"]:not(.note)`);
    const badge = nearRow.locator('.badge.warn', { hasText: /^距交割 \d\.\d 天$/ });
    await badge.waitFor();
    const days = Number((await badge.textContent()).match(/\d\.\d/)[0]);
    assert.ok(Math.abs(days - (expiry - Date.now()) / 86400000) < 0.2, `${days} days`);
    const warning = page.locator(`#contracts tr.note.warn[data-symbol="${near}"]`);
    assert.match(await warning.textContent(), /距交割不足 7 天.*交割时间 \d{4}-\d\d-\d\d \d\d:00:00）.*请提前决定平仓或换月/);
    const farRow = page.locator(`#contracts tr[data-symbol="${far}"]:not(.note)`);
    await farRow.locator('.badge.quiet', { hasText: /^距交割 \d+ 天$/ }).waitFor();
    assert.equal(await page.locator(`#contracts tr.note[data-symbol="${far}"]`).count(), 0);
    assert.equal(await page.locator(`#contracts tr[data-symbol="${SYMBOL}"] .badge`).count(), 0);
    await shot('10-overview-dated-futures');
  });

  await step('read the logs: the audit trail and the strategy log', async () => {
    await tab('日志');
    await page.locator('table.audit td', { hasText: '请求停止交易引擎' }).waitFor();
    for (const action of ['更新 API 配置', '新增交易对', '开启交易对', '请求启动交易引擎', '请求解除风控锁']) {
      assert.ok(await page.locator('table.audit td', { hasText: action }).count() >= 1, action);
    }
    await shot('11-logs-audit');
    await page.locator('.subtabs button', { hasText: '策略日志' }).click();
    await page.locator('.log-lines', { hasText: SYMBOL }).waitFor();
    const text = await page.locator('.log-lines').textContent();
    assert.ok(!text.includes('sim-demo-secret'));
    await shot('12-logs-strategy');
  });

  await step('nothing was blocked by the content security policy', async () => {
    assert.deepEqual(blockedByPolicy(problems), []);
  });
} finally {
  await browser.close();
}

console.log(`screenshots in ${shots}`);
finish(failed(), 'browser flow');
