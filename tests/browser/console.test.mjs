// Real-browser check of the admin console: Debian's chromium, headless, driven
// by playwright-core. Expects HARBROOK_URL, HARBROOK_USER and HARBROOK_PASSWORD
// (set by run.sh against a throw-away data directory).
import assert from 'node:assert/strict';
import { blockedByPolicy, finish, firstPage, launch, steps } from './lib.mjs';

const base = process.env.HARBROOK_URL;
const user = process.env.HARBROOK_USER;
const password = process.env.HARBROOK_PASSWORD;
assert.ok(base && user && password, 'HARBROOK_URL, HARBROOK_USER and HARBROOK_PASSWORD are required');

const browser = await launch();
const { step, failed } = steps();

try {
  const { page, problems } = await firstPage(browser.context, 10000);

  await step('the login page is shown to a visitor without a session', async () => {
    await page.goto(base + '/');
    await page.locator('#login-view').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#console-view').isVisible(), false);
  });

  await step('logging in through the page shows the console shell', async () => {
    await page.fill('#login-username', user);
    await page.fill('#login-password', password);
    await page.click('#login-submit');
    await page.locator('#console-view').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#console-user').textContent(), user);
    assert.match(await page.locator('#console-version').textContent(), /^\d{4}\.\d+\.\d+\.\d+$/);
    assert.ok(await page.locator('#account-select option').count() >= 1);
    assert.equal(await page.locator('#login-view').isVisible(), false);
  });

  await step('the session survives a reload', async () => {
    await page.reload();
    await page.locator('#console-view').waitFor({ state: 'visible' });
  });

  await step('logging out returns to the login and ends the session', async () => {
    await page.click('#logout-button');
    await page.locator('#login-view').waitFor({ state: 'visible' });
    const session = await page.evaluate(async () => (await fetch('/api/session')).status);
    assert.equal(session, 401);
  });

  await step('a wrong password shows 账号或密码错误', async () => {
    await page.fill('#login-username', user);
    await page.fill('#login-password', password + '-wrong');
    await page.click('#login-submit');
    await page.locator('#login-error').filter({ hasText: '账号或密码错误' }).waitFor({ state: 'visible' });
    assert.equal(await page.locator('#console-view').isVisible(), false);
  });

  await step('a failed plain form post lands on the page with its error', async () => {
    await page.goto(base + '/?login_error=credentials');
    await page.locator('#login-error').filter({ hasText: '账号或密码错误' }).waitFor({ state: 'visible' });
    assert.equal(new URL(page.url()).search, '');
  });

  await step('nothing was blocked by the content security policy', async () => {
    assert.deepEqual(blockedByPolicy(problems), []);
  });
} finally {
  await browser.close();
}
finish(failed(), 'browser test');
