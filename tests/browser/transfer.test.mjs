// Strategy templates and configuration transfer in a real browser: a template
// created on its page and applied in the contract editor, the export download,
// and an import pasted, previewed as a table of field changes and committed
// (the new contract arrives paused). Screenshots go to HARBROOK_SCREENSHOTS.
import { readFileSync } from 'node:fs';
import assert from 'node:assert/strict';
import { blockedByPolicy, firstPage, launch, logIn, openTab, screenshotDir, shooter, steps } from './lib.mjs';

const base = process.env.HARBROOK_URL;
const user = process.env.HARBROOK_USER;
const password = process.env.HARBROOK_PASSWORD;
const shots = screenshotDir();
assert.ok(base && user && password, 'HARBROOK_URL, HARBROOK_USER and HARBROOK_PASSWORD are required');

const IMPORTED = 'SOL-USDT-SWAP';
const TEMPLATE = '浏览器模板';
const browser = await launch({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN', acceptDownloads: true });
const { page, problems } = await firstPage(browser.context);
const shot = shooter(page, shots);
const tab = (label) => openTab(page, label);
const { step, failed } = steps({ onFail: () => shot('transfer-failed') });
const dashboard = () => page.evaluate(() => window.Harbrook.api('GET', '/api/dashboard'));

try {
  await step('templates and import preview and commit', async () => {
    await logIn(page, base, user, password);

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

    assert.deepEqual(blockedByPolicy(problems), []);
  });
} finally {
  await browser.close();
}
if (failed()) process.exit(1);
