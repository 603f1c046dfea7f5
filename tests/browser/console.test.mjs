// Real-browser check of the admin console: Debian's chromium, headless, driven
// by playwright-core. Expects HARBROOK_URL, HARBROOK_USER and HARBROOK_PASSWORD
// (set by run.sh against a throw-away data directory).
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

const base = process.env.HARBROOK_URL;
const user = process.env.HARBROOK_USER;
const password = process.env.HARBROOK_PASSWORD;
assert.ok(base && user && password, 'HARBROOK_URL, HARBROOK_USER and HARBROOK_PASSWORD are required');

const profile = mkdtempSync(join(tmpdir(), 'harbrook-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ],
});

const problems = [];
let failed = false;
async function step(name, body) {
  try {
    await body();
    console.log(`ok   ${name}`);
  } catch (err) {
    failed = true;
    console.log(`FAIL ${name}\n     ${err.message.split('\n').join('\n     ')}`);
  }
}

try {
  const page = context.pages()[0] || await context.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(message.text());
  });
  page.on('pageerror', (err) => problems.push(err.message));
  page.setDefaultTimeout(10000);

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
    const blocked = problems.filter((text) => /Content Security Policy|Refused to/i.test(text));
    assert.deepEqual(blocked, []);
  });
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}

if (failed) {
  console.log('browser test failed');
  process.exit(1);
}
console.log('browser test passed');
