// Two-step verification in a real browser: the administrator enrols on the
// settings page (QR code and secret shown, confirmed by a code this test
// computes from the secret on the page), keeps the recovery codes shown once,
// then logs in to the admin console with password and code and to the
// operator console with a recovery code, and finally switches it off again.
// Expects HARBROOK_URL, HARBROOK_OPS_URL, HARBROOK_USER and HARBROOK_PASSWORD;
// screenshots go to HARBROOK_SCREENSHOTS.
import { createHmac } from 'node:crypto';
import assert from 'node:assert/strict';
import { firstPage, launch, openTab, screenshotDir, shooter, steps } from './lib.mjs';

const base = process.env.HARBROOK_URL;
const opsBase = process.env.HARBROOK_OPS_URL;
const user = process.env.HARBROOK_USER;
const password = process.env.HARBROOK_PASSWORD;
const shots = screenshotDir();
assert.ok(base && opsBase && user && password, 'HARBROOK_URL, HARBROOK_OPS_URL, HARBROOK_USER and HARBROOK_PASSWORD are required');

// RFC 6238 with SHA-1, 30-second steps and 6 digits, as an authenticator app computes it.
function base32(text) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of text.replace(/\s+/g, '').toUpperCase()) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  const bytes = [];
  for (let i = 0; i + 8 <= bits.length; i += 8) bytes.push(parseInt(bits.slice(i, i + 8), 2));
  return Buffer.from(bytes);
}
function totp(secret, step) {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(step));
  const mac = createHmac('sha1', base32(secret)).update(counter).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  const value = (mac.readUInt32BE(offset) & 0x7fffffff) % 1000000;
  return String(value).padStart(6, '0');
}
const currentStep = () => Math.floor(Date.now() / 1000 / 30);

const browser = await launch({ viewport: { width: 1280, height: 900 } });
const { page, problems } = await firstPage(browser.context);
const shot = shooter(page, shots);
const tab = (label) => openTab(page, label);
const { step, failed } = steps({
  chained: true,
  onFail: (name) => shot(`two-factor-failed-${name.replace(/[^a-z0-9]+/gi, '-')}`),
});
async function logIn(url, code) {
  await page.goto(url + '/');
  await page.locator('#login-view').waitFor({ state: 'visible' });
  await page.fill('#login-username', user);
  await page.fill('#login-password', password);
  await page.fill('#login-code', code);
  await page.click('#login-submit');
}

let secret = '';
let recovery = [];
let confirmStep = 0;
try {
  await step('enrol on the settings page: QR code and secret, confirmed by a first code', async () => {
    await logIn(base, '');
    await page.locator('#console-view').waitFor({ state: 'visible' });
    await tab('引擎与设置');
    await page.locator('#two-factor-state', { hasText: '未启用' }).waitFor();
    await page.fill('#two-factor-password', password + '-wrong');
    await page.click('#two-factor-start');
    await page.locator('#two-factor-status.bad', { hasText: '当前密码错误' }).waitFor();
    await page.fill('#two-factor-password', password);
    await page.click('#two-factor-start');
    await page.locator('#two-factor-qr').waitFor();
    // The QR image really decodes to a picture under the page's CSP.
    await page.waitForFunction(() => document.querySelector('#two-factor-qr').naturalWidth > 0);
    secret = (await page.locator('#two-factor-secret').textContent()).replace(/\s+/g, '');
    assert.match(secret, /^[A-Z2-7]{32}$/);
    await shot('two-factor-01-enrol');

    await page.fill('#two-factor-code', '000000' === totp(secret, currentStep()) ? '111111' : '000000');
    await page.click('#two-factor-confirm');
    await page.locator('#two-factor-status.bad', { hasText: '动态验证码错误' }).waitFor();
    confirmStep = currentStep();
    await page.fill('#two-factor-code', totp(secret, confirmStep));
    await page.click('#two-factor-confirm');
    await page.locator('#two-factor-codes li').first().waitFor();
    recovery = await page.locator('#two-factor-codes li').allTextContents();
    assert.equal(recovery.length, 10);
    for (const code of recovery) assert.match(code, /^[a-z2-9]{5}-[a-z2-9]{5}$/);
    await page.locator('#two-factor-status.ok', { hasText: '已启用两步验证' }).waitFor();
    await shot('two-factor-02-recovery-codes');
    await page.click('#two-factor-saved');
    await page.locator('#two-factor-state', { hasText: '已启用' }).waitFor();
    await page.locator('#two-factor', { hasText: '剩余恢复码 10 个' }).waitFor();
  });

  await step('the admin login asks for the code, keeps the password and takes a fresh code', async () => {
    await page.click('#logout-button');
    await page.locator('#login-view').waitFor({ state: 'visible' });
    await page.fill('#login-username', user);
    await page.fill('#login-password', password);
    await page.click('#login-submit');
    await page.locator('#login-error', { hasText: '已启用两步验证，请输入验证器上的动态验证码或一个恢复码' }).waitFor();
    assert.equal(await page.locator('#login-password').inputValue(), password);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'login-code');
    await shot('two-factor-03-login-asks-for-code');
    // The code used to confirm is spent; the next step's is within the window.
    await page.fill('#login-code', totp(secret, confirmStep));
    await page.click('#login-submit');
    await page.locator('#login-error', { hasText: '动态验证码错误或已使用' }).waitFor();
    await page.fill('#login-password', password);
    await page.fill('#login-code', totp(secret, confirmStep + 1));
    await page.click('#login-submit');
    await page.locator('#console-view').waitFor({ state: 'visible' });
  });

  await step('the operator console takes a recovery code once', async () => {
    await logIn(opsBase, recovery[0]);
    await page.locator('#login-view').waitFor({ state: 'hidden' });
    await shot('two-factor-04-operator-console');
    await page.click('#logout-button');
    await logIn(opsBase, recovery[0]);
    await page.locator('#login-error', { hasText: '动态验证码错误或已使用' }).waitFor();
    await shot('two-factor-05-operator-recovery-reused');
  });

  await step('switching it off needs the password and a code, and is confirmed', async () => {
    await page.goto(base + '/');
    await page.locator('#console-view').waitFor({ state: 'visible' });
    await tab('引擎与设置');
    await page.locator('#two-factor', { hasText: '剩余恢复码 9 个' }).waitFor();
    await page.fill('#two-factor-off-password', password);
    await page.fill('#two-factor-off-code', recovery[1]);
    await page.click('#two-factor-disable');
    const dialog = page.locator('dialog.confirm-dialog');
    await dialog.waitFor();
    await shot('two-factor-06-disable-confirm');
    await dialog.locator('button[type="submit"]').click();
    await page.locator('#two-factor-status.ok', { hasText: '已停用两步验证，登录只需密码' }).waitFor();
    await page.locator('#two-factor-state', { hasText: '未启用' }).waitFor();
    await page.click('#logout-button');
    await logIn(base, '');
    await page.locator('#console-view').waitFor({ state: 'visible' });
  });

  // Refused requests (the wrong password and codes above) are logged by the
  // browser as failed loads; script errors are not expected at all.
  await step('no script errors', async () => {
    assert.deepEqual(problems.filter((text) => !text.startsWith('Failed to load resource')), []);
  });
} finally {
  await browser.close();
}
process.exit(failed() ? 1 : 0);
