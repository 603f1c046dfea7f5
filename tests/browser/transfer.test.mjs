// Strategy templates and configuration transfer in a real browser: a template
// created on its page and applied in the contract editor, the export download,
// and an import pasted, previewed as a table of field changes and committed
// (the new contract arrives paused). Screenshots go to HARBROOK_SCREENSHOTS.
import { chromium } from 'playwright-core';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

const base = process.env.HARBROOK_URL;
const user = process.env.HARBROOK_USER;
const password = process.env.HARBROOK_PASSWORD;
const shots = process.env.HARBROOK_SCREENSHOTS || join(tmpdir(), 'harbrook-screenshots');
assert.ok(base && user && password, 'HARBROOK_URL, HARBROOK_USER and HARBROOK_PASSWORD are required');
mkdirSync(shots, { recursive: true });

const IMPORTED = 'SOL-USDT-SWAP';
const TEMPLATE = '浏览器模板';
const profile = mkdtempSync(join(tmpdir(), 'harbrook-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1440, height: 900 },
  locale: 'zh-CN',
  acceptDownloads: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
const problems = [];
const page = context.pages()[0] || await context.newPage();
page.on('console', (message) => { if (message.type() === 'error') problems.push(message.text()); });
page.on('pageerror', (err) => problems.push(err.message));
page.setDefaultTimeout(15000);
const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
const tab = (label) => page.locator('#view-tabs button', { hasText: label }).click();
const dashboard = () => page.evaluate(() => window.Harbrook.api('GET', '/api/dashboard'));

let failed = false;
try {
  await page.goto(base);
  await page.fill('#login-username', user);
  await page.fill('#login-password', password);
  await page.click('#login-submit');
  await page.locator('#console-view').waitFor();

  // A template made on its page, then applied to the editor's add form.
  await tab('策略模板');
  await page.locator('#templates-list tr[data-template="crypto"]').waitFor();
  await page.click('#templates-add');
  await page.fill('#template-name', TEMPLATE);
  await page.selectOption('#template-category', 'tradfi');
  await page.fill('#template-zy', '0.0042');
  await page.fill('#template-intervals', '0.005, 0.007, 0.011');
  await page.click('#template-save');
  await page.locator('#templates-status', { hasText: TEMPLATE }).waitFor();
  await page.locator('#templates-list td', { hasText: TEMPLATE }).waitFor();
  await shot('transfer-01-templates');

  await tab('交易对参数');
  await page.click('#editor-add');
  const templateId = await page.locator('#editor-template option', { hasText: TEMPLATE }).getAttribute('value');
  await page.selectOption('#editor-template', templateId);
  await page.click('#editor-template-apply');
  assert.equal(await page.inputValue('#editor-zy'), '0.0042');
  assert.equal(await page.inputValue('#editor-intervals'), '0.005, 0.007, 0.011');
  await shot('transfer-02-editor-template');

  // The export downloads the account's parameters without private fields.
  await tab('导入导出');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-download')]);
  const exported = JSON.parse(readFileSync(await download.path(), 'utf8'));
  assert.equal(exported.format, 'Harbrook.symbols');
  assert.equal(exported.schema_version, 1);
  for (const entry of Object.values(exported.config.symbols)) assert.ok(!('htxx' in entry) && !('xs1' in entry));

  // An import pasted, previewed and committed.
  const before = await dashboard();
  assert.ok(!(IMPORTED in before.config.symbols));
  const text = JSON.stringify({ symbols: { 'sol-usdt-swap': { sz: 3, dkcs: 'long', jgjd: 2, entrading: true, htxx: 5 } } }, null, 2);
  await page.fill('#import-text', text);
  await page.click('#import-preview');
  const row = page.locator(`#import-plan tr.plan-symbol[data-symbol="${IMPORTED}"]`);
  await row.waitFor();
  assert.equal(await row.getAttribute('data-action'), 'added');
  assert.match(await row.textContent(), /新增后默认暂停/);
  const sz = page.locator(`#import-plan tr.plan-change[data-symbol="${IMPORTED}"][data-field="sz"]`);
  assert.equal((await sz.locator('td.before').textContent()).trim(), '—');
  assert.equal((await sz.locator('td.after').textContent()).trim(), '3');
  assert.equal(await page.locator(`#import-plan tr[data-field="htxx"]`).count(), 0);
  await shot('transfer-03-import-preview');

  await page.click('#import-commit');
  await page.locator('#transfer-status.ok').waitFor();
  await page.locator('#import-plan').waitFor({ state: 'detached' });
  const after = await dashboard();
  assert.equal(after.config.symbols[IMPORTED].sz, 3);
  assert.equal(after.config.symbols[IMPORTED].entrading, false);
  await shot('transfer-04-import-committed');

  // The same text again plans nothing: the commit button says so.
  await page.fill('#import-text', text);
  await page.click('#import-preview');
  await page.locator(`#import-plan tr.plan-symbol[data-symbol="${IMPORTED}"][data-action="unchanged"]`).waitFor();
  assert.ok(await page.locator('#import-commit').isDisabled());

  // A preview on its way while the text is changed is not shown: it plans the
  // text from before, and committing it would import what is no longer there.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let caught;
  const reached = new Promise((resolve) => { caught = resolve; });
  await page.route('**/api/symbols/import/preview', async (route) => {
    const response = await route.fetch();
    caught();
    await held;
    await route.fulfill({ response }).catch(() => {});
  });
  try {
    await page.fill('#import-text', text.replace('"sz": 3', '"sz": 4'));
    await page.click('#import-preview');
    await reached;
    await page.fill('#import-text', text.replace('"sz": 3', '"sz": 5'));
    release();
    await page.locator('#transfer-status', { hasText: '导入内容或选项已改变，请重新预览' }).waitFor();
    assert.equal(await page.locator('#import-plan').count(), 0);
  } finally {
    release();
    await page.unroute('**/api/symbols/import/preview');
  }

  const blocked = problems.filter((message) => /Content Security Policy|Refused to/i.test(message));
  assert.deepEqual(blocked, []);
  console.log('ok   templates and import preview and commit');
} catch (err) {
  failed = true;
  console.log(`FAIL templates and transfer\n     ${err.message.split('\n').join('\n     ')}`);
  await shot('transfer-failed').catch(() => {});
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
if (failed) process.exit(1);
