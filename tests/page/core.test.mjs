// The page core: markup before the script, language choice, messages, command calls with and
// without messages, the formatters seen through the views, and the page without a bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startBrowser, openPage, signedIn, signedOut, ok, fail, user } from './lib/harness.mjs';
import { WEB_DIR } from './lib/server.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser.close(); });

test('before its script runs the document shows the French sign-in view only', async () => {
  const pg = await openPage(browser, {
    bridge: false, clock: false,
    route: (page) => page.route(/js\/app\.js/, (r) => r.fulfill({ status: 200, contentType: 'text/javascript', body: '' })),
  });
  const { page } = pg;
  const mismatches = await page.evaluate(() => {
    const fr = window.I18N.fr;
    const bad = [];
    document.querySelectorAll('[data-i18n]').forEach((el) => {
      if (el.textContent !== fr[el.dataset.i18n] || el.children.length) bad.push(el.dataset.i18n);
    });
    document.querySelectorAll('[data-i18n-placeholder]').forEach((el) => {
      if (el.placeholder !== fr[el.dataset.i18nPlaceholder]) bad.push(el.dataset.i18nPlaceholder);
    });
    return bad;
  });
  assert.deepEqual(mismatches, []);
  const shownViews = await page.locator('section.view:visible').evaluateAll((els) => els.map((e) => e.id));
  assert.deepEqual(shownViews, ['view-auth']);
  assert.equal(await pg.visible('#loginForm'), true);
  for (const sel of ['#registerForm', '#userEmail', '#logoutBtn', '#bottomNav', '#toast']) {
    assert.equal(await pg.visible(sel), false, sel);
  }
  assert.equal(await pg.text('.brand span'), 'Tarnwick');
  await pg.close();
});

test('language: default English, unknown code falls back to French, Chinese is zh-Hans', async () => {
  const cases = [
    { stored: null, lang: 'en', attr: 'en', tab: 'Sign in' },
    { stored: '', lang: 'en', attr: 'en', tab: 'Sign in' },
    { stored: 'xx', lang: 'fr', attr: 'fr', tab: 'Connexion' },
    { stored: 'zh', lang: 'zh', attr: 'zh-Hans', tab: '登录' },
    { stored: 'de', lang: 'de', attr: 'de', tab: 'Anmelden' },
  ];
  for (const c of cases) {
    const pg = await openPage(browser, { lang: c.stored, answers: signedOut() });
    assert.equal(await pg.page.evaluate(() => localStorage.getItem('tw_lang')), c.lang, JSON.stringify(c));
    assert.equal(await pg.page.getAttribute('html', 'lang'), c.attr);
    assert.equal(await pg.text('.tab.active'), c.tab);
    await pg.close();
  }
});

test('switching language through the select renders every keyed element and is stored', async () => {
  const pg = await openPage(browser, { answers: signedIn({ autovpn_status: ok(true) }) });
  const { page } = pg;
  await page.click('#bottomNav [data-view="options"]');
  await pg.until(() => document.getElementById('langSelect').value === 'en');
  await page.selectOption('#langSelect', 'fr');
  assert.equal(await page.evaluate(() => localStorage.getItem('tw_lang')), 'fr');
  assert.equal(await pg.text('[data-i18n="options.title"]'), 'Options');
  assert.equal(await pg.text('[data-i18n="options.language"]'), 'Langue');
  assert.equal(await page.getAttribute('#deleteWord', 'placeholder'), 'SUPPRIMER');
  // Texts computed from the state follow the new language too.
  assert.equal(await pg.text('#subStatus'), 'Actif · /mois');
  await page.selectOption('#langSelect', 'ja');
  assert.equal(await pg.text('[data-i18n="nav.account"]'), 'アカウント');
  assert.equal(await page.getAttribute('html', 'lang'), 'ja');
  await pg.close();
});

test('a key missing from the current dictionary shows as the key itself', async () => {
  const en = fs.readFileSync(path.join(WEB_DIR, 'js/i18n/en.js'), 'utf8').replace(/\n {2}"home\.rx": "[^"]*",/, '');
  const pg = await openPage(browser, {
    answers: signedIn(),
    route: (page) => page.route(/js\/i18n\/en\.js$/, (r) => r.fulfill({ status: 200, contentType: 'text/javascript', body: en })),
  });
  assert.equal(await pg.text('[data-i18n="home.rx"]'), 'home.rx');
  assert.equal(await pg.text('[data-i18n="home.tx"]'), 'Sent');
  await pg.close();
});

test('messages: one at a time, each shown for its own full duration', async () => {
  const pg = await openPage(browser, { answers: signedOut() });
  const { page } = pg;
  await page.click('[data-tab="register"]');
  await page.fill('#regName', 'A'); await page.fill('#regEmail', 'a@b.co');
  await page.fill('#regPass', '12345678'); await page.fill('#regPass2', '87654321');
  await page.click('#registerForm button[type="submit"]');
  assert.equal(await pg.toast(), 'Passwords do not match');
  await pg.tick(3000);
  await page.click('#registerForm button[type="submit"]');
  await pg.tick(3000);
  assert.equal(await pg.toast(), 'Passwords do not match', 'the first timer must not hide the second message');
  await pg.tick(600);
  assert.equal(await pg.toast(), null);
  await pg.close();
});

test('failed command calls: network text translated only for the exact code, lost session returns to sign-in', async () => {
  const cases = [
    { err: 'NETWORK_ERROR', shown: 'Network error: check your Internet connection and try again.', lost: false },
    { err: 'network_error', shown: 'network_error', lost: false },
    { err: 'NETWORK_ERROR ', shown: 'NETWORK_ERROR ', lost: false },
    { err: 'réponse vide', shown: 'réponse vide', lost: false },
    { err: 'erreur : session invalide, reconnectez-vous', shown: 'erreur : session invalide, reconnectez-vous', lost: true },
    { err: 'TOKEN INVALIDE', shown: 'TOKEN INVALIDE', lost: true },
    { err: 'Authentification requise', shown: 'Authentification requise', lost: true },
  ];
  for (const c of cases) {
    const pg = await openPage(browser, { answers: signedIn({ api_plans: fail(c.err) }) });
    await pg.page.click('#bottomNav [data-view="plans"]');
    await pg.until(() => !document.getElementById('toast').hidden);
    assert.equal(await pg.toast(), c.shown, c.err);
    assert.equal(await pg.visible('#view-auth'), c.lost, c.err);
    assert.equal(await pg.visible('#bottomNav'), !c.lost, c.err);
    await pg.tick(14900);
    assert.equal(await pg.toast(), c.shown, 'error shows for 15 s: ' + c.err);
    await pg.tick(200);
    assert.equal(await pg.toast(), null);
    await pg.close();
  }
});

test('silent queries never show anything, even a lost-session text', async () => {
  const pg = await openPage(browser, {
    answers: signedOut({ api_me: fail('Session invalide'), credentials_saved: fail('NETWORK_ERROR') }),
  });
  assert.equal(await pg.toast(), null);
  assert.equal(await pg.visible('#view-auth'), true);
  await pg.close();
});

test('without a bridge: one no-bridge message at start, sign-in view, each submission shows it again', async () => {
  const pg = await openPage(browser, { bridge: false });
  const { page } = pg;
  const text = 'Preview outside the app — run via `bash scripts/run`';
  assert.equal(await pg.toast(), text);
  assert.equal(await page.isChecked('#rememberChk'), false);
  assert.equal(await pg.visible('#view-auth'), true);
  await pg.tick(3600);
  assert.equal(await pg.toast(), null);
  await page.fill('#email', 'a@b.co'); await page.fill('#password', 'x');
  await page.click('#loginForm button[type="submit"]');
  await pg.until(() => !document.getElementById('toast').hidden);
  assert.equal(await pg.toast(), text);
  await pg.close();
});

test('end dates and subscription lines', async () => {
  const cases = [
    [{ subscription: 'active', subscription_end: null }, 'en', 'Active · /month'],
    [{ subscription: 'active', subscription_end: '' }, 'en', 'Active · /month'],
    [{ subscription: 'active', subscription_end: '2025-07-01' }, 'en', 'Active · renews on Jul 1, 2025'],
    [{ subscription: 'active', subscription_end: '2025-07-01' }, 'fr', 'Actif · renouvellement le 1 juil. 2025'],
    [{ subscription: 'cancelled', subscription_end: null }, 'en', 'Cancelled (end of period)'],
    [{ subscription: 'cancelled', subscription_end: '2025-12-31' }, 'de', 'Gekündigt · Zugang bis zum 31. Dez. 2025'],
    [{ subscription: 'trial', subscription_end: '2025-01-05' }, 'ja', '無料トライアル · 2025年1月5日 まで'],
    [{ subscription: 'trial', subscription_end: '2025-07-01T12:00:00' }, 'en', 'Free trial · until 2025-07-01T12:00:00'],
    [{ subscription: 'trial', subscription_end: 'soon' }, 'en', 'Free trial · until soon'],
    [{ subscription: 'trial', subscription_end: '2025-02-30' }, 'en', 'Free trial · until 2025-02-30'],
    [{ subscription: 'none', subscription_end: '2025-07-01' }, 'en', 'None'],
    [{ subscription: 'past_due', subscription_end: null }, 'fr', 'Aucun'],
  ];
  for (const [over, lang, line] of cases) {
    const pg = await openPage(browser, { lang, answers: signedIn({ api_me: ok(user(over)) }) });
    assert.equal(await pg.text('#subStatus'), line, JSON.stringify(over) + ' ' + lang);
    assert.equal(await pg.text('#accSub'), line);
    await pg.close();
  }
});

test('the account fields: name, address, tunnel address or a dash, cancel button by state', async () => {
  const pg = await openPage(browser, { answers: signedIn({ api_me: ok(user({ wg_ip: null, subscription: 'trial' })) }) });
  const { page } = pg;
  assert.equal(await pg.text('#vpnIp'), '—');
  assert.equal(await pg.text('#userEmail'), 'ada@example.org');
  await page.click('#bottomNav [data-view="account"]');
  assert.equal(await pg.text('#accName'), 'Ada Lovelace');
  assert.equal(await pg.text('#accEmail'), 'ada@example.org');
  assert.equal(await pg.text('#accIp'), '—');
  assert.equal(await page.isDisabled('#cancelBtn'), true);
  assert.equal(await page.locator('#bottomNav button.active').getAttribute('data-view'), 'account');
  await pg.close();
});

test('every view opens at its top, whichever view was scrolled before; at the smallest window the home view shows its dot', async () => {
  const pg = await openPage(browser, { viewport: { width: 820, height: 560 }, answers: signedIn({ api_plans: ok({
    monthly: { amount: 5 }, yearly: { amount: 49 }, capacity_full: false }) }) });
  const { page } = pg;
  const views = ['home', 'plans', 'account', 'options'];
  // Where main is scrolled, and the shown view's top and the dot against main's visible box.
  const seen = () => page.evaluate(() => {
    const main = document.querySelector('main');
    const view = document.querySelector('section.view:not([hidden])');
    const area = main.getBoundingClientRect();
    const dot = document.getElementById('vpnStatusDot').getBoundingClientRect();
    return {
      scrollTop: main.scrollTop,
      viewTopShown: view.getBoundingClientRect().top >= area.top,
      dotShown: dot.height > 0 && dot.top >= area.top && dot.bottom <= area.bottom,
    };
  });
  assert.equal((await seen()).dotShown, true, 'the dot at start-up');
  let scrolled = 0;
  for (const from of views) {
    await page.click(`#bottomNav [data-view="${from}"]`);
    await page.evaluate(() => { const m = document.querySelector('main'); m.scrollTop = m.scrollHeight; });
    if ((await seen()).scrollTop > 0) scrolled += 1;
    for (const to of views.filter((v) => v !== from)) {
      await page.click(`#bottomNav [data-view="${to}"]`);
      const s = await seen();
      assert.equal(s.scrollTop, 0, `${to} after scrolling ${from}`);
      assert.equal(s.viewTopShown, true, `${to} after scrolling ${from}`);
      if (to === 'home') assert.equal(s.dotShown, true, `the dot after scrolling ${from}`);
    }
  }
  assert.ok(scrolled >= 2, 'at 820 x 560 some views are taller than the window');
  await pg.close();
});
