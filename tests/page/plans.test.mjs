// Plans, prices, promotion, capacity and the wait for a subscription after the checkout.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, openPage, signedIn, ok, fail, user } from './lib/harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser.close(); });

const plans = (over = {}) => ({
  currency: 'USD', monthly: { amount: 5, promo_amount: null }, yearly: { amount: 49, promo_amount: null },
  promo: null, capacity_full: false, ...over,
});

async function showPlans(pg) {
  await pg.clearCalls();
  await pg.page.click('#bottomNav [data-view="plans"]');
  await pg.until(() => window.__fake.calls.some((c) => c.name === 'api_plans'));
  await pg.settle();
}
const buttonsDisabled = (page) => page.locator('#view-plans .btn-primary').evaluateAll((bs) => bs.map((b) => b.disabled));

test('prices in euros in the language locale, promotion line with a real minus sign', async () => {
  const cases = [
    { lang: 'en', data: plans(), monthly: '€5.00', yearly: '€49.00', promo: null },
    { lang: 'fr', data: plans(), monthly: '5,00\u00a0€', yearly: '49,00\u00a0€', promo: null },
    { lang: 'de', data: plans({ yearly: { amount: 49, promo_amount: 39.2 }, promo: { code: 'ABC', percent: 20 } }), monthly: '5,00\u00a0€', yearly: '39,20\u00a0€', promo: 'ABC \u221220%' },
    { lang: 'en', data: plans({ monthly: { amount: 5, promo_amount: 0 } }), monthly: '€0.00', yearly: '€49.00', promo: null },
  ];
  for (const c of cases) {
    const pg = await openPage(browser, { lang: c.lang, answers: signedIn({ api_me: ok(user({ subscription: 'none' })), api_plans: ok(c.data) }) });
    await showPlans(pg);
    assert.equal(await pg.text('#priceMonthly'), c.monthly, JSON.stringify(c));
    assert.equal(await pg.text('#priceYearly'), c.yearly);
    assert.equal(await pg.visible('#promoLine'), c.promo !== null);
    if (c.promo) assert.equal(await pg.text('#promoLine'), c.promo);
    assert.equal(await pg.visible('#capacityBanner'), false);
    await pg.close();
  }
});

test('subscribe buttons follow the account, capacity disables both', async () => {
  const cases = [
    { sub: 'none', full: false, disabled: [false, false] },
    { sub: 'active', full: false, disabled: [true, true] },
    { sub: 'cancelled', full: false, disabled: [false, false] },
    { sub: 'none', full: true, disabled: [true, true] },
  ];
  for (const c of cases) {
    const pg = await openPage(browser, { answers: signedIn({ api_me: ok(user({ subscription: c.sub })), api_plans: ok(plans({ capacity_full: c.full })) }) });
    await showPlans(pg);
    assert.deepEqual(await buttonsDisabled(pg.page), c.disabled, JSON.stringify(c));
    assert.equal(await pg.visible('#capacityBanner'), c.full);
    if (c.full) assert.equal(await pg.text('#capacityBanner'), 'Maximum capacity reached — new subscriptions are temporarily suspended, please try again later.');
    await pg.close();
  }
});

test('no price and no subscription before the first plans answer; a later failure keeps the prices shown', async () => {
  const pg = await openPage(browser, { answers: signedIn({ api_me: ok(user({ subscription: 'none' })), api_plans: fail('NETWORK_ERROR') }) });
  await showPlans(pg);
  assert.deepEqual([await pg.text('#priceMonthly'), await pg.text('#priceYearly')], ['—', '—']);
  assert.deepEqual(await buttonsDisabled(pg.page), [true, true]);
  await pg.set('api_plans', ok(plans({ promo: { code: 'X', percent: 5 } })));
  await pg.page.click('#bottomNav [data-view="home"]');
  await showPlans(pg);
  assert.equal(await pg.text('#priceMonthly'), '€5.00');
  assert.deepEqual(await buttonsDisabled(pg.page), [false, false]);
  await pg.set('api_plans', fail('réponse vide'));
  await pg.page.click('#bottomNav [data-view="home"]');
  await showPlans(pg);
  assert.equal(await pg.text('#priceMonthly'), '€5.00');
  assert.equal(await pg.text('#promoLine'), 'X \u22125%');
  assert.equal(await pg.toast(), 'réponse vide');
  assert.deepEqual(await buttonsDisabled(pg.page), [false, false]);
  await pg.close();
});

test('trial banner with the end date, none without one', async () => {
  for (const [end, shown] of [['2025-04-01', 'Your free trial ends on Apr 1, 2025. Subscribe to keep your VPN access without interruption.'], [null, null]]) {
    const pg = await openPage(browser, { answers: signedIn({ api_me: ok(user({ subscription: 'trial', subscription_end: end })), api_plans: ok(plans()) }) });
    await showPlans(pg);
    assert.equal(await pg.visible('#trialBanner'), shown !== null);
    if (shown) assert.equal(await pg.text('#trialBanner'), shown);
    await pg.close();
  }
});

test('checkout opens the plan page, then the account is asked every 3 s until a subscription shows', async () => {
  const pg = await openPage(browser, {
    answers: signedIn({ api_me: [ok(user({ subscription: 'none' })), ok(user({ subscription: 'none' }))], api_plans: ok(plans()), open_url: ok(null) }),
  });
  const { page } = pg;
  await showPlans(pg);
  await page.click('[data-plan="yearly"]');
  await pg.until(() => !document.getElementById('toast').hidden);
  assert.deepEqual((await pg.calls('open_url'))[0].args, { url: 'https://tarnwick.com/checkout.php?plan=yearly' });
  assert.equal(await pg.toast(), 'Payment in progress in the browser…');
  assert.equal((await pg.calls('api_me')).length, 0);
  await pg.tick(2999);
  assert.equal((await pg.calls('api_me')).length, 0);
  await pg.tick(1);
  assert.equal((await pg.calls('api_me')).length, 1);
  await pg.set('api_me', ok(user({ subscription: 'active', subscription_end: '2025-04-10' })));
  await pg.tick(3000);
  assert.equal(await pg.toast(), 'Subscription activated!');
  assert.deepEqual(await buttonsDisabled(page), [true, true]);
  assert.equal(await pg.text('#subStatus'), 'Active · renews on Apr 10, 2025');
  await pg.clearCalls();
  await pg.tick(9000);
  assert.equal((await pg.calls('api_me')).length, 0, 'the wait has stopped');
  await pg.close();
});

test('the wait gives up silently after 40 ticks; a second press restarts the count', async () => {
  const pg = await openPage(browser, {
    answers: signedIn({ api_me: [ok(user({ subscription: 'none' })), fail('NETWORK_ERROR')], api_plans: ok(plans()), open_url: ok(null) }),
  });
  const { page } = pg;
  await showPlans(pg);
  await page.click('[data-plan="monthly"]');
  await pg.until(() => document.getElementById('toast').textContent === 'Payment in progress in the browser…');
  assert.deepEqual((await pg.calls('open_url'))[0].args, { url: 'https://tarnwick.com/checkout.php?plan=monthly' });
  await pg.tick(30000);
  await page.click('[data-plan="monthly"]');
  await pg.until(() => window.__fake.calls.filter((c) => c.name === 'open_url').length === 2);
  await pg.clearCalls();
  await pg.tick(120000);
  assert.equal((await pg.calls('api_me')).length, 40, 'one timer, forty ticks');
  await pg.tick(9000);
  assert.equal((await pg.calls('api_me')).length, 40);
  assert.equal(await pg.toast(), null);
  await pg.close();
});

test('a browser that did not open leaves its error on screen and starts no wait', async () => {
  const pg = await openPage(browser, {
    answers: signedIn({ api_me: ok(user({ subscription: 'none' })), api_plans: ok(plans()),
      open_url: fail('ouverture navigateur : aucune application pour https') }),
  });
  await showPlans(pg);
  await pg.clearCalls();
  await pg.page.click('[data-plan="yearly"]');
  await pg.until(() => window.__fake.calls.some((c) => c.name === 'open_url'));
  await pg.settle();
  assert.equal(await pg.toast(), 'ouverture navigateur : aucune application pour https');
  await pg.tick(14999);
  assert.equal(await pg.toast(), 'ouverture navigateur : aucune application pour https', 'for the 15 s of an error');
  await pg.tick(120000);
  assert.deepEqual(await pg.names(), ['open_url'], 'no account poll');
  await pg.close();
});

test('a cancelled subscription ends the wait at the first tick', async () => {
  const pg = await openPage(browser, {
    answers: signedIn({ api_me: [ok(user({ subscription: 'cancelled' }))], api_plans: ok(plans()), open_url: ok(null) }),
  });
  await showPlans(pg);
  assert.deepEqual(await buttonsDisabled(pg.page), [false, false]);
  await pg.page.click('[data-plan="monthly"]');
  await pg.settle();
  await pg.tick(3000);
  assert.equal(await pg.toast(), 'Subscription activated!');
  await pg.close();
});
