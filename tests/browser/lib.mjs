// What every real-browser test shares: Debian's headless chromium with a
// throw-away profile, the page's script and policy errors collected, named
// steps that report ok/FAIL, screenshots and the console's login form.
import { chromium } from 'playwright-core';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// A persistent chromium context in a fresh profile; `options` go to
// playwright (viewport, locale, acceptDownloads, ...). `close()` ends the
// browser and removes the profile.
export async function launch(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'harbrook-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    ...options,
  });
  const close = async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

// Collects the page's script errors and the errors its console logs into
// `problems` (a new array unless one is given); sets the default timeout.
export function watch(page, problems = [], timeout = 15000) {
  page.on('pageerror', (err) => problems.push(err.message));
  page.on('console', (message) => { if (message.type() === 'error') problems.push(message.text()); });
  page.setDefaultTimeout(timeout);
  return problems;
}

// The first page of a context, watched (see `watch`).
export async function firstPage(context, timeout = 15000) {
  const page = context.pages()[0] || await context.newPage();
  const problems = watch(page, [], timeout);
  return { page, problems };
}

// What the content security policy blocked, among collected problems.
export const blockedByPolicy = (problems) => problems.filter((text) => /Content Security Policy|Refused to/i.test(text));

// Named steps: `step(name, body)` runs body and prints ok or FAIL with the
// error. With `chained`, every step builds on the one before, so the steps
// after a failure are skipped. `onFail(name)` runs after a failure (a
// screenshot, say). `failed()` tells whether any step failed.
export function steps({ chained = false, onFail } = {}) {
  let failed = false;
  const step = async (name, body) => {
    if (chained && failed) {
      console.log(`skip ${name}`);
      return;
    }
    try {
      await body();
      console.log(`ok   ${name}`);
    } catch (err) {
      failed = true;
      console.log(`FAIL ${name}\n     ${err.message.split('\n').join('\n     ')}`);
      if (onFail) await Promise.resolve(onFail(name)).catch(() => {});
    }
  };
  return { step, failed: () => failed };
}

// The screenshot folder (HARBROOK_SCREENSHOTS, else one under the temporary
// folder), created.
export function screenshotDir() {
  const dir = process.env.HARBROOK_SCREENSHOTS || join(tmpdir(), 'harbrook-screenshots');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// `shot(name)` saves a full-page screenshot of `page` as <dir>/<prefix><name>.png.
export const shooter = (page, dir, prefix = '') =>
  (name) => page.screenshot({ path: join(dir, `${prefix}${name}.png`), fullPage: true });

// Opens a view of the admin console by its tab's label.
export const openTab = (page, label) => page.locator('#view-tabs button', { hasText: label }).click();

// Fills and sends the login form at `url` and waits for the console.
export async function logIn(page, url, user, password) {
  await page.goto(url);
  await page.fill('#login-username', user);
  await page.fill('#login-password', password);
  await page.click('#login-submit');
  await page.locator('#console-view').waitFor({ state: 'visible' });
}

// Prints the verdict and ends the process with its status.
export function finish(failed, label) {
  console.log(`${label} ${failed ? 'failed' : 'passed'}`);
  process.exit(failed ? 1 : 0);
}
