// The overview in a real browser while the engine runs and its stop request
// file cannot be read: the page stays up and names the file and what to do.
// The running engine is the telemetry the flow's worker left behind, marked
// running again with a fresh heartbeat, and its worker lock held here (flock);
// the request file is the one the console writes for 停止引擎, then cut short.
// Expects HARBROOK_URL, HARBROOK_USER, HARBROOK_PASSWORD and HARBROOK_DATA (the
// admin console's data directory, account "default"); screenshots go to
// HARBROOK_SCREENSHOTS.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { blockedByPolicy, firstPage, launch, logIn, openTab, screenshotDir, shooter, steps } from './lib.mjs';

const base = process.env.HARBROOK_URL;
const dataDir = process.env.HARBROOK_DATA;
const shots = screenshotDir();
assert.ok(base && dataDir && process.env.HARBROOK_USER && process.env.HARBROOK_PASSWORD);

const runtime = join(dataDir, 'runtime');
const telemetryPath = join(runtime, 'telemetry.json');
const requestPath = join(runtime, 'stop-request.json');
const written = readFileSync(telemetryPath, 'utf8');
const earlierRequest = readFileSync(requestPath, 'utf8');
const telemetry = JSON.parse(written);
assert.equal(telemetry.phase, 'stopped', 'the flow leaves its worker stopped');

const replace = (path, text) => {
  writeFileSync(`${path}.test-tmp`, text, { mode: 0o600 });
  renameSync(`${path}.test-tmp`, path);
};
// A new run of the engine: a fresh engine id, which the flow's earlier stop
// request does not name.
const engineId = randomBytes(12).toString('hex');
const beat = () => replace(telemetryPath,
  JSON.stringify({ ...telemetry, engine_id: engineId, phase: 'running', error: '', heartbeat: Date.now() / 1000 }));

// Holds the worker lock until killed; started before the telemetry says running.
const holder = spawn('flock', ['--nonblock', join(runtime, 'worker.lock'), 'sleep', '300'], { stdio: 'ignore' });
let holderExited = false;
holder.once('exit', () => { holderExited = true; });
process.on('exit', () => { if (!holderExited) holder.kill('SIGTERM'); });

const browser = await launch({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN' });
const { page, problems } = await firstPage(browser.context);
const shot = shooter(page, shots);
const tab = (label) => openTab(page, label);
const { step, failed } = steps({ onFail: () => shot('stop-request-failed') });

let heartbeat;
try {
  await step('overview with an unreadable stop request file', async () => {
    await logIn(page, base + '/', process.env.HARBROOK_USER, process.env.HARBROOK_PASSWORD);

    // The engine as running: the lock is held and the heartbeat fresh.
    beat();
    heartbeat = setInterval(beat, 2000);
    await tab('引擎与设置');
    await page.locator('#engine-state', { hasText: '运行中' }).waitFor({ timeout: 30000 });
    await page.locator('#stop-engine:not([disabled])').click();
    const dialog = page.locator('dialog.confirm-dialog[open]');
    await dialog.waitFor();
    await dialog.locator('input[type="text"]').fill('停止引擎');
    await dialog.locator('button[type="submit"]').click();
    await dialog.waitFor({ state: 'detached' });
    await page.locator('#engine-state', { hasText: '停止中' }).waitFor();
    const request = readFileSync(requestPath, 'utf8');
    writeFileSync(requestPath, request.slice(0, Math.floor(request.length / 2)));

    await tab('策略总览');
    const notice = page.locator('#engine-card #stop-request-error');
    await notice.waitFor({ timeout: 30000 });
    assert.match(await notice.textContent(),
      /^停止请求文件 runtime\/stop-request\.json 无法读取或格式无效：引擎会在处理下一个交易对前自行停止.*确认无需停止后删除它，再重新启动引擎$/);
    assert.ok(await page.locator('#contracts').isVisible(), 'the contracts stay on the overview');
    await shot('stop-request-01-overview');
    assert.deepEqual(blockedByPolicy(problems), []);
  });
} finally {
  clearInterval(heartbeat);
  if (existsSync(requestPath)) writeFileSync(requestPath, earlierRequest);
  replace(telemetryPath, written);
  holder.kill('SIGTERM');
  await browser.close();
}
if (failed()) process.exit(1);
