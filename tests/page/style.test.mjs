// Looks that depend on the style sheet: the two layouts, hidden elements, the power button's
// states and the fonts; and screenshots of each view in English and French for people to see.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startBrowser, openPage, signedIn, signedOut, ok, hold, user, screenshotDir } from './lib/harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser.close(); });

const box = (page, sel) => page.locator(sel).first().boundingBox();
// CSS transitions (.15 s, .18 s) run on the document's timeline, not on the page's faked timers:
// wait until every running transition has ended (a transition cancelled on the way counts too).
const transitions = (page) => page.evaluate(async () => {
  for (;;) {
    const running = document.getAnimations().filter((a) => a instanceof CSSTransition && a.playState !== 'finished');
    if (running.length === 0) return;
    await Promise.allSettled(running.map((a) => a.finished));
  }
});
const css = (page, sel, prop) => page.$eval(sel, (el, p) => getComputedStyle(el)[p], prop);

test('narrow and wide layouts switch at 700 px', async () => {
  for (const [width, wide] of [[699, false], [700, true]]) {
    const pg = await openPage(browser, { viewport: { width, height: 640 }, answers: signedIn() });
    const { page } = pg;
    const nav = await box(page, '#bottomNav');
    const view = await box(page, '#view-home');
    if (wide) {
      assert.equal(nav.width, 190); assert.equal(nav.y, 56);
      assert.equal((await box(page, 'header')).height, 56);
      assert.equal(view.x, 190 + 32, 'views start at the left of main');
    } else {
      assert.equal(nav.y + nav.height, 640, 'navigation at the bottom');
      assert.equal(view.width, 420);
      assert.equal(Math.round(view.x), Math.round((699 - 420) / 2), 'centred');
    }
    const toast = await page.evaluate(() => { const t = document.getElementById('toast'); t.hidden = false; t.textContent = 'x'; const r = t.getBoundingClientRect(); return innerHeight - r.bottom; });
    assert.equal(toast, wide ? 30 : 90);
    await pg.close();
  }
});

test('hidden elements have no box whatever their class; the sign-in card turns white when wide', async () => {
  const pg = await openPage(browser, { answers: signedOut() });
  const { page } = pg;
  for (const sel of ['#view-home', '#updateBanner', '#bottomNav', '#toast', '#registerForm', '#trialBanner']) {
    assert.equal(await box(page, sel), null, sel);
  }
  assert.equal(await css(page, '.auth-card', 'backgroundColor'), 'rgb(255, 255, 255)');
  assert.equal(await css(page, '#loginForm .btn-primary', 'backgroundColor'), 'rgb(8, 36, 41)');
  assert.equal((await box(page, '#app > main')).x, 0, 'one column while signing in');
  await page.setViewportSize({ width: 600, height: 640 });
  await transitions(page);
  assert.equal(await css(page, '.auth-card', 'backgroundColor'), 'rgb(15, 58, 65)');
  assert.equal(await css(page, '#loginForm .btn-primary', 'backgroundColor'), 'rgb(255, 255, 255)');
  await pg.close();
});

test('power button: mint under the pointer, red when connected even under the pointer, spinner while connecting', async () => {
  const pg = await openPage(browser, { answers: signedIn({ vpn_connect: hold() }) });
  const { page } = pg;
  await page.hover('#connectBtn');
  await transitions(page);
  assert.equal(await css(page, '#connectBtn', 'backgroundColor'), 'rgb(125, 206, 194)');
  await page.click('#connectBtn');
  await page.mouse.move(5, 300);
  await transitions(page);
  assert.equal(await css(page, '#connectBtn', 'opacity'), '0.5');
  assert.equal(await css(page, '#connectBtn .spinner', 'animationDuration'), '0.8s');
  await page.hover('#connectBtn', { force: true });
  await transitions(page);
  assert.equal(await css(page, '#connectBtn', 'opacity'), '1');
  assert.equal(await css(page, '#connectBtn', 'cursor'), 'not-allowed');
  await pg.release('vpn_connect', ok(null));
  await pg.until(() => document.getElementById('connectBtn').classList.contains('on'));
  await page.hover('#connectBtn');
  await transitions(page);
  assert.equal(await css(page, '#connectBtn', 'backgroundColor'), 'rgb(220, 53, 69)');
  assert.equal(await css(page, '#vpnStatusDot', 'backgroundColor'), 'rgb(125, 206, 194)');
  await pg.close();
});

test('Latin texts use the page font; the font file loads under the policy', async () => {
  const pg = await openPage(browser, { answers: signedIn() });
  const { page } = pg;
  await page.evaluate(() => document.fonts.ready);
  assert.equal(await page.evaluate(() => document.fonts.check('600 14px Inter', 'Connexion €')), true);
  const faces = await page.evaluate(() => [...document.fonts].map((f) => [f.family, f.status, f.weight]));
  assert.deepEqual(faces, [['Inter', 'loaded', '100 900']]);
  await pg.close();
});

test('screenshots of every view in English and French, with no bare key visible', async () => {
  const dir = screenshotDir();
  const plansData = ok({ currency: 'EUR', monthly: { amount: 5, promo_amount: null }, yearly: { amount: 49, promo_amount: 39.2 }, promo: { code: 'HIVER', percent: 20 }, capacity_full: false });
  for (const lang of ['en', 'fr']) {
    const shots = [
      ['auth', signedOut(), null],
      ['home', signedIn({ vpn_status: ok(true), vpn_stats: ok({ rx_bytes: 73400320, tx_bytes: 5242880, connected: true, error: null }), update_status: ok(true), check_update: ok({ version: '0.3.0', notes: null }) }), null],
      ['plans', signedIn({ api_me: ok(user({ subscription: 'trial', subscription_end: '2025-04-01' })), api_plans: plansData }), 'plans'],
      ['account', signedIn({ api_me: ok(user({ subscription_end: '2025-04-10' })) }), 'account'],
      ['options', signedIn({ autostart_status: ok(false), tray_status: ok(true), minimized_status: ok(false), killswitch_status: ok(true), update_status: ok(true), autovpn_status: ok(false), check_update: ok(null) }), 'options'],
    ];
    for (const [name, answers, nav] of shots) {
      const pg = await openPage(browser, { lang, answers });
      const { page } = pg;
      if (nav) {
        await page.click(`#bottomNav [data-view="${nav}"]`);
        await pg.settle();
      }
      await page.evaluate(() => document.fonts.ready);
      const bare = await page.evaluate(() => document.body.innerText.match(/\b(auth|login|register|home|updater|sub|plans|account|options|nav|toast|err)\.[a-z][A-Za-z]+\b/g));
      assert.equal(bare, null, name + ' ' + lang);
      await page.screenshot({ path: path.join(dir, `${name}-${lang}.png`) });
      await pg.close();
    }
  }
});
