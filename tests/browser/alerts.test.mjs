// The alerts page in a real browser: add a generic webhook channel pointing at
// a loopback receiver of this test, see it masked, send a test alert and see
// the delivery in the log. Expects HARBROOK_URL, HARBROOK_USER,
// HARBROOK_PASSWORD and optionally HARBROOK_SCREENSHOTS (set by run.sh).
import { createServer } from 'node:http';
import assert from 'node:assert/strict';
import { finish, firstPage, launch, screenshotDir, shooter, steps } from './lib.mjs';

const base = process.env.HARBROOK_URL;
const user = process.env.HARBROOK_USER;
const password = process.env.HARBROOK_PASSWORD;
const shots = process.env.HARBROOK_SCREENSHOTS;
assert.ok(base && user && password, 'HARBROOK_URL, HARBROOK_USER and HARBROOK_PASSWORD are required');
const SECRET = 'browser-test-secret-7731';

// The receiver: records every POST body and answers 200.
const received = [];
const receiver = createServer((req, res) => {
  let body = '';
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => {
    received.push({ url: req.url, headers: req.headers, body });
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end('{}');
  });
});
await new Promise((resolve) => receiver.listen(0, '127.0.0.1', resolve));
const hook = `http://127.0.0.1:${receiver.address().port}/alert-hook`;

const browser = await launch({ viewport: { width: 1280, height: 900 } });
const { step, failed } = steps();

try {
  const { page, problems } = await firstPage(browser.context);

  await step('the alerts page opens from its tab', async () => {
    await page.goto(base + '/');
    await page.fill('#login-username', user);
    await page.fill('#login-password', password);
    await page.click('#login-submit');
    await page.locator('#view-tabs button[data-view="alerts"]').click();
    await page.locator('#alert-add').waitFor();
  });

  await step('a webhook channel is added and shown masked', async () => {
    await page.click('#alert-add');
    await page.fill('#alert-name', '值班 Webhook');
    await page.fill('#alert-url', hook);
    await page.fill('#alert-secret', SECRET);
    await page.click('#alert-form button[type="submit"]');
    await page.locator('#alert-channels tbody tr[data-id]').waitFor();
    const row = await page.locator('#alert-channels tbody tr[data-id]').first().textContent();
    assert.match(row, /值班 Webhook/);
    assert.match(row, /http:\/\/127\.0\.0\.1:\d+\/••••/);
    assert.match(await page.locator('#alerts-status').textContent(), /已添加/);
    assert.equal((await page.content()).includes(SECRET), false, 'the secret is never shown back');
    assert.equal((await page.content()).includes('/alert-hook'), false, 'the address is never shown back');
  });

  await step('a test alert reaches the receiver and shows in the delivery log', async () => {
    await page.locator('#alert-channels button', { hasText: '发送测试告警' }).first().click();
    await page.locator('#alert-deliveries .pill.ok').first().waitFor();
    // Other alerts of the running console may arrive too; the test alert is one.
    const test = received.find((r) => JSON.parse(r.body).events.some((e) => e.event === 'test'));
    assert.ok(test, 'the test alert arrived');
    assert.match(JSON.parse(test.body).text, /测试告警/);
    assert.match(test.headers['x-harbrook-signature'] || '', /^sha256=[0-9a-f]{64}$/);
    if (shots) await shooter(page, screenshotDir())('alerts');
  });

  await step('no script error and nothing blocked by the content security policy', async () => {
    // Failed requests (the session probe before login) are not page faults.
    assert.deepEqual(problems.filter((text) => !/Failed to load resource/.test(text)), []);
  });
} finally {
  await browser.close();
  receiver.close();
}
finish(failed(), 'browser test');
