// Drives the page in headless Chromium with a scripted command bridge. Each test opens the page
// with a scenario: for every command the answer (or the list of answers, the last one repeating)
// that the fake bridge gives, and the bridge records every call with its arguments.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { startServer } from './server.mjs';

export const ok = (value) => ({ ok: value === undefined ? null : value });
export const fail = (text) => ({ err: text });
export const hold = () => ({ hold: true });

export const USER = Object.freeze({
  id: 7, name: 'Ada Lovelace', email: 'ada@example.org', email_verified: true,
  subscription: 'active', subscription_end: null, billing_provider: null,
  has_vpn_access: true, has_config: true, wg_ip: '10.8.0.7', created_at: null,
});
export const user = (over = {}) => ({ ...USER, ...over });

// What a client with a valid stored session answers at start-up; tests override single commands.
export function signedIn(over = {}) {
  return {
    service_ensure: ok(true),
    app_info: ok({ name: 'Tarnwick', version: '0.2.44', server: 'Canada (ca1)' }),
    api_me: ok(user()),
    credentials_saved: ok(false),
    update_status: ok(false),
    autovpn_status: ok(false),
    vpn_status: ok(false),
    vpn_stats: ok({ rx_bytes: 0, tx_bytes: 0, connected: false, error: null }),
    ...over,
  };
}

// A client without a stored session or saved credentials.
export function signedOut(over = {}) {
  return signedIn({ api_me: fail('Authentification requise'), credentials_saved: ok(false), ...over });
}

const CHROMIUM_ARGS = [
  '--no-sandbox', '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export async function startBrowser() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-page-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 960, height: 640 },
  });
  const server = await startServer();
  return {
    context,
    server,
    async close() {
      await context.close();
      await server.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

function bridgeScript(answers) {
  return `(() => {
    const fake = { calls: [], answers: ${JSON.stringify(answers)}, pending: [] };
    const settle = (a) => ('err' in a ? Promise.reject(a.err) : Promise.resolve(a.ok));
    fake.set = (name, answer) => { fake.answers[name] = answer; };
    fake.release = (name, answer) => {
      const i = fake.pending.findIndex((p) => p.name === name);
      if (i < 0) return false;
      const [p] = fake.pending.splice(i, 1);
      if ('err' in answer) p.reject(answer.err); else p.resolve(answer.ok);
      return true;
    };
    window.__fake = fake;
    window.__BRIDGE__ = { core: { invoke(name, args) {
      fake.calls.push({ name, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      let a = fake.answers[name];
      if (Array.isArray(a)) a = a.length > 1 ? a.shift() : a[0];
      if (a === undefined) return Promise.reject('Command ' + name + ' not found');
      if (a.hold) return new Promise((resolve, reject) => fake.pending.push({ name, resolve, reject }));
      return settle(a);
    } } };
  })();`;
}

// Opens the page. Options: answers (scenario), lang (stored tw_lang; null for none), bridge
// (false: no bridge at all), clock (install a fake clock before load), viewport, confirm (the
// answer to confirmation dialogs), route (extra routing before load), waitFor (a condition
// on the page that ends the start-up).
export async function openPage(browser, options = {}) {
  const page = await browser.context.newPage();
  if (options.viewport) await page.setViewportSize(options.viewport);
  const errors = [];
  page.on('pageerror', (e) => errors.push('pageerror: ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push('console: ' + m.text()); });
  const dialogs = [];
  const state = { confirm: options.confirm ?? true };
  page.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    if (state.confirm) await d.accept(); else await d.dismiss();
  });
  const lang = options.lang === undefined ? 'en' : options.lang;
  await page.addInitScript({
    content: `try { localStorage.clear(); ${lang === null ? '' : `localStorage.setItem('tw_lang', ${JSON.stringify(lang)});`} } catch (e) {}`,
  });
  if (options.bridge !== false) await page.addInitScript({ content: bridgeScript(options.answers ?? signedIn()) });
  if (options.clock !== false) {
    // Time stands still unless a test moves it: polls and message timers run only on tick().
    // The installed clock runs on until paused, and a loaded machine can take a while between
    // the two calls: start it a minute early so the pause never lies in its past.
    await page.clock.install({ time: new Date('2025-03-10T08:59:00') });
    await page.clock.pauseAt(new Date('2025-03-10T09:00:00'));
  }
  if (options.route) await options.route(page);
  await page.goto(browser.server.url + 'index.html');

  // An error the page reports fails the step in which it came, not only the page's close.
  const noErrors = () => assert.deepEqual(errors, [], 'the page reported errors');
  const checked = (step) => async (...args) => {
    const value = await step(...args);
    noErrors();
    return value;
  };
  const pg = {
    page,
    errors,
    dialogs,
    setConfirm(v) { state.confirm = v; },
    calls: checked(async (name) => {
      const all = await page.evaluate(() => window.__fake ? window.__fake.calls : []);
      return name === undefined ? all : all.filter((c) => c.name === name);
    }),
    names: checked(async () => (await pg.calls()).map((c) => c.name)),
    set: checked(async (name, answer) => { await page.evaluate(([n, a]) => window.__fake.set(n, a), [name, answer]); }),
    release: checked(async (name, answer) => {
      await until(page, (n) => window.__fake.pending.some((p) => p.name === n), name);
      await page.evaluate(([n, a]) => window.__fake.release(n, a), [name, answer]);
    }),
    clearCalls: checked(async () => { await page.evaluate(() => { window.__fake.calls.length = 0; }); }),
    text: checked((sel) => page.locator(sel).first().textContent()),
    visible: checked((sel) => page.locator(sel).first().isVisible()),
    settle: checked(() => settle(page)),
    tick: checked(async (ms) => { await page.clock.runFor(ms); await settle(page); }),
    toast: checked(async () => ((await page.locator('#toast').isVisible()) ? page.locator('#toast').textContent() : null)),
    until: checked((fn, arg) => until(page, fn, arg)),
    async close() {
      await page.close();
      noErrors();
    },
  };
  await until(page, options.waitFor ?? (() => document.querySelector('#view-home:not([hidden])') !== null
    || (window.__fake === undefined || window.__fake.calls.some((c) => c.name === 'credentials_saved'))
      && document.querySelector('#view-auth:not([hidden])') !== null));
  await settle(page);
  noErrors();
  return pg;
}

// Lets the page's pending promise chains run to their ends (the fake bridge answers at once).
export async function settle(page) {
  for (let i = 0; i < 5; i++) await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
}

// Polls a condition in the page until it holds; the page answers at once, so this only waits for
// its promise chains, never for the page's own timers. The deadline is only a liveness bound, for
// a loaded machine too.
export async function until(page, fn, arg) {
  const deadline = Date.now() + 60000;
  for (;;) {
    if (await page.evaluate(fn, arg)) return;
    if (Date.now() > deadline) throw new Error('condition never held: ' + fn.toString());
    await new Promise((r) => setTimeout(r, 10));
  }
}

export function screenshotDir() {
  const dir = process.env.PAGE_SCREENSHOT_DIR || path.join(os.tmpdir(), 'tw-page-screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}
