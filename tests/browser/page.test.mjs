// The control page as a person uses it: the program on its own port against
// the stand-in service, driven in headless Chromium. Pair with a code from the
// stand-in, choose a folder, watch the status fill in, pause and resume,
// check now, disconnect. The page must raise no console error and break no
// rule of its content security policy; screenshots go to QV_SHOTS.
//
// Environment: QV_BUILD (the build directory holding quorvex-sync and
// quorvex-dev-service), QV_SHOTS (where the screenshots go), CHROMIUM (the
// browser; else the chromium found on PATH).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const build = resolve(process.env.QV_BUILD ?? 'build/release');
const shots = resolve(process.env.QV_SHOTS ?? join(build, 'screenshots'));
const pageURL = 'http://127.0.0.1:47321/';

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch {}
  }
  throw new Error('no chromium on PATH (set CHROMIUM)');
}

// Starts a child and resolves with it once `ready` has matched a line of its
// standard output; the lines seen so far go with it.
function startChild(cmd, args, env, ready) {
  return new Promise((ok, fail) => {
    const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'inherit'] });
    const lines = [];
    const timer = setTimeout(() => fail(new Error(`${cmd} did not start`)), 15000);
    child.on('error', fail);
    child.on('exit', (code) => fail(new Error(`${cmd} ended early with ${code}`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      lines.push(line);
      if (ready(lines)) {
        clearTimeout(timer);
        ok({ child, lines });
      }
    });
  });
}

async function waitForPage() {
  for (let i = 0; i < 100; i++) {
    try {
      const r = await fetch(pageURL);
      if (r.status === 200) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the program did not serve its page');
}

let service, program, browser, home, folder, serviceURL, pairCode;

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'qv-browser-'));
  folder = join(home, 'Clients');
  for (const f of ['C1001_Tarin_Velo/2025/Invoices/Invoice 7.pdf',
                   'C1001_Tarin_Velo/2025/Receipts/Receipt 12.jpg',
                   'C1002_Marlo_Fenn/2026/Contracts/Lease.pdf']) {
    mkdirSync(join(folder, f, '..'), { recursive: true });
    writeFileSync(join(folder, f), `%PDF-1.4\n% ${f}\n`);
  }

  const svc = await startChild(join(build, 'quorvex-dev-service'), ['--port', '0'], process.env,
                               (l) => l.length >= 2);
  service = svc.child;
  serviceURL = svc.lines[0].replace(/^listening /, '');
  pairCode = svc.lines[1].replace(/^pairing code /, '');

  // The program's own data, log-on entry and browser opener stay inside home.
  const env = { ...process.env, QUORVEX_SYNC_HOME: join(home, 'data'), QUORVEX_SERVER: serviceURL,
                HOME: home, XDG_CONFIG_HOME: join(home, 'config') };
  program = spawn(join(build, 'quorvex-sync'), ['--background'], { env, stdio: 'inherit' });
  await waitForPage();

  mkdirSync(shots, { recursive: true });
  browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  program?.kill();
  service?.kill();
  if (home) rmSync(home, { recursive: true, force: true });
});

test('pair, choose a folder, follow the status, pause, check now, disconnect', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
  // Added by the driver, outside the page's policy: reports every violation.
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation',
      (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const violations = async () => page.evaluate(() => window.__violations);
  const flash = page.locator('.box.msg');
  const state = page.locator('dt:text-is("State") + dd');

  await page.goto(pageURL);
  assert.equal(await page.title(), 'Quorvex Sync');
  await page.getByRole('heading', { name: '1. Connect this computer' }).waitFor();
  await page.screenshot({ path: join(shots, 'connect-1280.png'), fullPage: true });

  await page.fill('input[name=code]', pairCode);
  await page.fill('input[name=name]', 'Front desk');
  await page.click('button:text-is("Connect")');
  assert.equal(await flash.textContent(), 'Connected to Tarin & Velo Accounting.');
  await page.getByRole('heading', { name: '2. Choose the folder with your customers\' files' }).waitFor();

  // Enter in the field must save what was typed, not open the folder dialog.
  await page.fill('input[name=folder]', folder);
  await page.press('input[name=folder]', 'Enter');
  assert.equal(await flash.textContent(), 'Folder saved. Sending starts now.');
  assert.equal(await page.getByText('Folder saved. Sending starts now.').count(), 1);
  await page.getByRole('heading', { name: 'Folder being sent' }).waitFor();

  // A pass runs at once after the wake-up; reload until it has sent the three
  // files (an earlier pass, before the folder was set, sent nothing).
  const lastCheck = page.locator('dt:text-is("Last check") + dd');
  for (let i = 0; i < 100 && !/\(sent 3, /.test(await lastCheck.textContent()); i++) {
    await page.waitForTimeout(200);
    await page.goto(pageURL);
  }
  assert.match(await lastCheck.textContent(), /^\d\d [A-Z][a-z]{2} \d\d:\d\d \(sent 3, removed 0\)$/);
  assert.equal(await page.getByText('Folder saved. Sending starts now.').count(), 0, 'shown once');
  assert.equal(await page.locator('dt:text-is("Files in Quorvex") + dd').textContent(), '3');
  assert.equal(await state.textContent(), 'Up to date');
  assert.match(await page.locator('.card').first().textContent(), /Quorvex Storage: \d+ KB of 10 GB used/);
  await page.screenshot({ path: join(shots, 'status-1280.png'), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: join(shots, 'status-390.png'), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 900 });

  await page.click('button:text-is("Pause")');
  assert.equal(await state.textContent(), 'Paused');
  await page.click('button:text-is("Resume")');
  assert.notEqual(await state.textContent(), 'Paused');
  await page.locator('button:text-is("Pause")').waitFor();

  await page.click('button:text-is("Check now")');
  assert.equal(page.url(), pageURL);
  assert.equal(await flash.count(), 0);

  // The service turns to office mode and offers a newer version.
  const control = await fetch(`${serviceURL}/_control/status`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ mode: 'office', latest: '1.0.5' }),
  });
  assert.equal(control.status < 300, true);
  await page.click('button:text-is("Check now")');
  const mode = page.locator('dt:text-is("Mode") + dd');
  for (let i = 0; i < 100 && !(await mode.textContent()).startsWith('Files only in this office'); i++) {
    await page.waitForTimeout(200);
    await page.goto(pageURL);
  }
  assert.match(await mode.textContent(), /^Files only in this office/);
  await page.locator('dt:text-is("Live line")').waitFor();
  await page.locator('dt:text-is("Files listed in Quorvex")').waitFor();
  const download = page.getByRole('link', { name: 'Download it' });
  assert.equal(await download.getAttribute('href'), 'https://app.quorvex.example/download/QuorvexSync.exe');
  await page.screenshot({ path: join(shots, 'office-1280.png'), fullPage: true });

  await page.click('button:text-is("Disconnect")');
  assert.equal(await flash.textContent(),
               'Disconnected. Also remove this computer in Quorvex (Settings → Quorvex Sync).');
  await page.getByRole('heading', { name: '1. Connect this computer' }).waitFor();
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: join(shots, 'connect-390.png'), fullPage: true });

  assert.deepEqual(problems, [], 'console errors');
  assert.deepEqual(await violations(), [], 'content security policy violations');
  await context.close();
});
