// Real-browser check of the account details page: Debian's chromium, headless,
// driven by playwright-core against an admin console whose demo credentials
// belong to the seeded loopback simulator (set up by run-details.sh).
import { mkdtempSync, rmSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { blockedByPolicy, finish, firstPage, launch, logIn, steps } from './lib.mjs';

const base = process.env.HARBROOK_URL;
const user = process.env.HARBROOK_USER;
const password = process.env.HARBROOK_PASSWORD;
const simulator = process.env.HARBROOK_SIMULATOR;
const shots = process.env.HARBROOK_SCREENSHOTS || tmpdir();
assert.ok(base && user && password && simulator, 'run through run-details.sh');

const downloads = mkdtempSync(join(tmpdir(), 'harbrook-downloads-'));
const browser = await launch({ acceptDownloads: true, downloadsPath: downloads, viewport: { width: 1400, height: 1000 } });
const { context } = browser;
const { step, failed } = steps();

async function simulatorRequests() {
  const response = await fetch(`${simulator}/__control/requests`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}',
  });
  return (await response.json()).result;
}

try {
  const { page, problems } = await firstPage(context);
  const scriptErrors = [];
  page.on('pageerror', (err) => scriptErrors.push(err.message));

  await step('logging in shows the details view in the navigation', async () => {
    await logIn(page, base + '/', user, password);
    await page.locator('#view-tabs button[data-view="details"]').click();
    await page.locator('.details-bar').waitFor({ state: 'visible' });
  });

  await step('saving the demo credentials starts the monitor reading', async () => {
    const status = await page.evaluate(async () => {
      const session = await (await fetch('/api/session')).json();
      const response = await fetch('/api/credentials/demo', {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': session.csrf },
        body: JSON.stringify({
          revision: 'initial', region: 'global',
          api_key: 'sim-demo-key', secret_key: 'sim-demo-secret', passphrase: 'sim-demo-pass',
        }),
      });
      return response.status;
    });
    assert.equal(status, 200);
  });

  await step('with only demo credentials the page opens on the demo mode', async () => {
    // No mode chosen in this tab yet: the page picks the one with credentials.
    await page.evaluate(() => sessionStorage.removeItem('harbrook.details.mode'));
    await page.locator('#view-tabs button').first().click();
    await page.locator('#view-tabs button[data-view="details"]').click();
    await page.locator('.details-bar').waitFor({ state: 'visible' });
    assert.equal(await page.locator('.details-select select').first().inputValue(), 'demo');
  });

  await step('live without credentials says so and offers the demo mode', async () => {
    await page.locator('.details-select select').first().selectOption('live');
    await page.getByText('实盘尚未配置 API 凭据').waitFor({ state: 'visible' });
  });

  await step('demo: every section fills in as the monitor reads the exchange', async () => {
    await page.locator('.details-select select').first().selectOption('demo');
    // The first collection paces its reads; the page polls until it is done.
    await page.locator('[data-section="withdrawals"] table.data tbody tr').first()
      .waitFor({ state: 'visible', timeout: 90000 });
    await page.locator('.details-status:not(.details-refreshing)').waitFor({ timeout: 60000 });
    for (const [name, label] of [['balance', '交易账户资产'], ['positions', '当前持仓'], ['funding', '资金账户资产'],
      ['bills', '交易账户账单'], ['fills', '合约成交'], ['closed', '历史仓位'], ['withdrawals', '提币记录']]) {
      const section = page.locator(`[data-section="${name}"]`);
      assert.equal(await section.locator('h2').textContent(), label);
      assert.match(await section.locator('.details-age').textContent(), /^更新于/);
      assert.ok(await section.locator('table.data tbody tr').count() > 0, `${name} has rows`);
    }
    assert.equal(await page.locator('[data-section="positions"] table.data tbody tr').count(), 2);
    assert.ok(await page.locator('[data-section="daily"] table.data tbody tr').count() >= 28);
    assert.match(await page.locator('[data-section="daily"] .details-note').textContent(), /未计入/);
  });

  await step('the equity curve and the exposure history are drawn with data', async () => {
    for (const chart of ['equity', 'exposure']) {
      const canvas = page.locator(`.details-chart[data-chart="${chart}"] canvas`);
      await canvas.waitFor({ state: 'visible' });
      const box = await canvas.boundingBox();
      assert.ok(box.width > 200 && box.height > 100, `${chart} canvas has a size`);
      // Some pixels carry the series colour, so a line was drawn.
      const drawn = await canvas.evaluate((node) => {
        const { width, height } = node;
        const pixels = node.getContext('2d').getImageData(0, 0, width, height).data;
        let coloured = 0;
        for (let i = 0; i < pixels.length; i += 4) {
          const [r, g, b, a] = [pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]];
          if (a > 0 && Math.max(r, g, b) - Math.min(r, g, b) > 60) coloured += 1;
        }
        return coloured;
      });
      assert.ok(drawn > 3, `${chart} has coloured pixels (${drawn})`);
    }
    const legend = await page.locator('.details-chart[data-chart="exposure"] .u-legend').textContent();
    assert.match(legend, /多头/);
    assert.match(legend, /空头/);
    await page.screenshot({ path: join(shots, 'details-demo-30d.png'), fullPage: false });
    for (const name of ['balance', 'positions', 'bills', 'closed']) {
      await page.locator(`[data-section="${name}"]`).screenshot({ path: join(shots, `details-section-${name}.png`) });
    }
  });

  await step('the details tables show figures for people, the exact texts on hover', async () => {
    const row = page.locator('[data-section="positions"] table.data tbody tr', { hasText: 'BTC-USDT-SWAP' });
    const cell = async (heading) => {
      const headings = await page.locator('[data-section="positions"] table.data thead th').allTextContents();
      const index = headings.indexOf(heading);
      assert.ok(index >= 0, heading);
      const td = row.locator('td').nth(index);
      return { text: await td.textContent(), exact: await td.getAttribute('title') };
    };
    // BTC-USDT-SWAP moves by 0.1: its average price shows one decimal (once
    // the price steps have arrived beside the first reading).
    await row.locator('td', { hasText: /^59,000\.0$/ }).first().waitFor();
    assert.deepEqual(await cell('开仓均价'), { text: '59,000.0', exact: '59000' });
    const ratio = await cell('收益率');
    assert.match(ratio.text, /^-?\d+\.\d{2}%$/);
    assert.equal(ratio.text, `${(Number(ratio.exact) * 100).toFixed(2)}%`);
    const notional = await cell('名义价值 USD');
    assert.match(notional.text, /^\d{1,3}(,\d{3})*\.\d{2}$/);
    for (const text of await page.locator('[data-section="bills"] table.data tbody td.num').allTextContents()) {
      assert.ok(!/\d\.\d{9}/.test(text), `bill figure ${text} is written for people`);
    }
  });

  await step('the period selector cuts the windowed sections and the daily results', async () => {
    const rows = () => page.locator('[data-section="daily"] table.data tbody tr').count();
    const thirty = await rows();
    // The page's timers stand still (the view is opened anew under a paused
    // clock), so no regular poll can make up for a dropped choice. Hold the
    // answer to one reading and choose the period while it is on its way: the
    // choice must be read as soon as that answer arrives.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await page.locator('#view-tabs button').first().click();
    await page.locator('#view-tabs button[data-view="details"]').click();
    await page.locator('[data-section="daily"] table.data tbody tr').first().waitFor();
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let holding = true;
    await page.route('**/api/details?*', async (route) => {
      if (holding) {
        holding = false;
        await held;
      }
      await route.continue().catch(() => {});
    });
    try {
      const first = page.waitForRequest((request) => /\/api\/details\?.*days=90/.test(request.url()));
      await page.locator('.details-select select').nth(1).selectOption('90');
      await first;
      await page.locator('.details-select select').nth(1).selectOption('7');
      const chosen = page.waitForRequest((request) => /\/api\/details\?.*days=7/.test(request.url()));
      release();
      await chosen;
    } finally {
      release();
      await page.unroute('**/api/details?*');
      await page.clock.resume();
    }
    await page.waitForFunction(
      (before) => document.querySelectorAll('[data-section="daily"] table.data tbody tr').length < before, thirty);
    const seven = await rows();
    assert.ok(seven >= 6 && seven <= 16, `7 days give ${seven} daily rows`);
    assert.equal(await page.locator('.details-select select').nth(1).inputValue(), '7');
  });

  await step('CSV download: the bills of the period with the added columns', async () => {
    const waiting = page.waitForEvent('download');
    await page.locator('button[data-export="bills"]').click();
    const download = await waiting;
    assert.equal(download.suggestedFilename(), 'bills-default-demo-7d.csv');
    const text = readFileSync(await download.path(), 'utf8');
    assert.ok(text.startsWith('\uFEFFbillId,instId,instType,ccy,type,subType,pnl,fee,balChg,bal,sz,px,ordId,ts,from,to,'
      + 'snapshot_time,coverage,stale,timezone\r\n'));
    const lines = text.split('\r\n').filter(Boolean);
    assert.ok(lines.length > 20);
    assert.match(lines[1], /\+08:00,within_requested_window,False,Asia\/Shanghai$/);
    const daily = page.waitForEvent('download');
    await page.locator('button[data-export="daily"]').click();
    assert.equal((await daily).suggestedFilename(), 'daily-default-demo-7d.csv');
  });

  await step('with one sample the charts span the chosen period', async () => {
    // The stored history keeps only its newest sample in this answer.
    await page.route('**/api/details?*', async (route) => {
      try {
        const response = await route.fetch();
        const answer = await response.json();
        answer.curve = answer.curve.slice(-1);
        await route.fulfill({ response, json: answer });
      } catch (err) {
        await route.continue().catch(() => {});
      }
    });
    try {
      await page.locator('.details-select select').nth(1).selectOption('30');
      const chart = page.locator('.details-chart[data-chart="equity"][data-x-min]');
      await page.waitForFunction(() => {
        const box = document.querySelector('.details-chart[data-chart="equity"]');
        return box && box.dataset.xMax && Number(box.dataset.xMax) - Number(box.dataset.xMin) > 20 * 86400;
      });
      const span = await chart.evaluate((node) => [Number(node.dataset.xMin), Number(node.dataset.xMax)]);
      const now = Date.now() / 1000;
      // From midnight (UTC+8) 29 days ago to now.
      assert.ok(Math.abs(span[0] - (now - 29 * 86400)) < 86400 + 600, `the axis starts at ${span[0]}`);
      assert.ok(Math.abs(span[1] - now) < 600, `the axis ends at ${span[1]}`);
      const exposure = await page.locator('.details-chart[data-chart="exposure"]')
        .evaluate((node) => [Number(node.dataset.xMin), Number(node.dataset.xMax)]);
      assert.deepEqual(exposure, span);
      await page.locator('.details-charts').screenshot({ path: join(shots, 'details-one-sample.png') });
    } finally {
      await page.unroute('**/api/details?*');
    }
  });

  await step('the monitor called only read operations of the exchange', async () => {
    const requests = await simulatorRequests();
    assert.ok(requests.length > 15);
    // The page's price steps come from the public instrument list.
    const reads = new Set(['trading_balance', 'positions', 'pending_orders', 'pending_algo_orders',
      'funding_balances', 'bills_archive', 'fills_history', 'positions_history', 'withdrawal_history', 'instruments']);
    for (const request of requests) {
      assert.equal(request.method, 'GET', request.path);
      assert.ok(reads.has(request.operation), request.path);
    }
  });

  await step('nothing was blocked by the content security policy and no script failed', async () => {
    assert.deepEqual(blockedByPolicy(problems), []);
    assert.deepEqual(scriptErrors, []);
  });
} finally {
  await browser.close();
  rmSync(downloads, { recursive: true, force: true });
}
finish(failed(), 'details browser test');
