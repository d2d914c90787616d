// The account view: password change, cancellation and deletion.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, openPage, signedIn, ok, fail, user } from './lib/harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser.close(); });

async function openAccount(options) {
  const pg = await openPage(browser, options);
  await pg.page.click('#bottomNav [data-view="account"]');
  await pg.clearCalls();
  return pg;
}

test('password change: both at least 8 UTF-16 units, fields emptied only on success', async () => {
  const cases = [
    { current: 'abcdefg', next: 'abcdefgh', sent: false, shown: 'Password must be at least 8 characters' },
    { current: 'abcdefgh', next: 'abcdefg', sent: false, shown: 'Password must be at least 8 characters' },
    { current: 'abcdefgh', next: 'abcdefgh', sent: true, answer: ok('Mot de passe modifié'), shown: 'Mot de passe modifié', emptied: true },
    { current: 'abcdefgh', next: '😀😀😀😀', sent: true, answer: ok('ok'), shown: 'ok', emptied: true },
    { current: 'abcdefgh', next: 'ijklmnop', sent: true, answer: fail('Mot de passe actuel incorrect'), shown: 'Mot de passe actuel incorrect', emptied: false },
  ];
  for (const c of cases) {
    const pg = await openAccount({ answers: signedIn({ api_change_password: c.answer ?? ok('ok') }) });
    const { page } = pg;
    await page.fill('#oldPass', c.current);
    await page.fill('#newPass', c.next);
    await page.click('#pwdBtn');
    await pg.until(() => !document.getElementById('toast').hidden);
    const sent = await pg.calls('api_change_password');
    assert.equal(sent.length, c.sent ? 1 : 0, JSON.stringify(c));
    if (c.sent) assert.deepEqual(sent[0].args, { current: c.current, new: c.next });
    assert.equal(await pg.toast(), c.shown);
    assert.equal(await page.inputValue('#oldPass'), c.emptied ? '' : c.current);
    assert.equal(await page.inputValue('#newPass'), c.emptied ? '' : c.next);
    await pg.close();
  }
});

test('cancellation: declined sends nothing; the end date follows the dash as received', async () => {
  const cases = [
    { confirm: false, sent: false },
    { confirm: true, answer: ok({ user: user({ subscription: 'cancelled', subscription_end: '2025-07-01' }), ends_on: '2025-07-01' }),
      lang: 'fr', shown: "Résiliation prise en compte, accès jusqu'au — 2025-07-01", sub: "Résilié · accès jusqu'au 1 juil. 2025" },
    { confirm: true, answer: ok({ user: user({ subscription: 'cancelled' }), ends_on: null }), shown: 'Cancellation recorded, access until', sub: 'Cancelled (end of period)' },
    { confirm: true, answer: fail('Aucun abonnement actif'), shown: 'Aucun abonnement actif' },
  ];
  for (const c of cases) {
    const pg = await openAccount({ lang: c.lang, confirm: c.confirm, answers: signedIn({ api_cancel_subscription: c.answer ?? ok(null) }) });
    const { page } = pg;
    assert.equal(await page.isDisabled('#cancelBtn'), false);
    await page.click('#cancelBtn');
    await pg.settle();
    if (c.shown) await pg.until(() => !document.getElementById('toast').hidden);
    const expectConfirm = c.lang === 'fr' ? "Résilier l'abonnement à la fin de la période ?" : 'Cancel the subscription at the end of the period?';
    assert.deepEqual(pg.dialogs.map((d) => d.message), [expectConfirm]);
    assert.equal((await pg.calls('api_cancel_subscription')).length, c.confirm ? 1 : 0);
    assert.equal(await pg.toast(), c.shown ?? null);
    if (c.sub) {
      assert.equal(await pg.text('#accSub'), c.sub);
      assert.equal(await page.isDisabled('#cancelBtn'), true);
    }
    await pg.close();
  }
});

test('deletion: both fields needed, confirmation, failure shown raw for 3.5 s without leaving the view', async () => {
  const cases = [
    { word: '', pass: 'pw', shown: 'Enter the password and DELETE', confirms: 0 },
    { word: 'DELETE', pass: '', shown: 'Enter the password and DELETE', confirms: 0 },
    { word: ' ', pass: ' ', confirm: false, shown: null, confirms: 1 },
    { word: 'DELET', pass: 'pw', confirm: true, answer: fail('Session invalide : mot incorrect'), shown: 'Session invalide : mot incorrect', confirms: 1, sent: true },
  ];
  for (const c of cases) {
    const pg = await openAccount({ confirm: c.confirm ?? true, answers: signedIn({ api_delete_account: c.answer ?? ok(null) }) });
    const { page } = pg;
    await page.fill('#deleteWord', c.word);
    await page.fill('#deletePass', c.pass);
    await page.click('#deleteBtn');
    await pg.settle();
    assert.equal(pg.dialogs.length, c.confirms, JSON.stringify(c));
    assert.equal((await pg.calls('api_delete_account')).length, c.sent ? 1 : 0);
    if (c.sent) assert.deepEqual((await pg.calls('api_delete_account'))[0].args, { password: c.pass, confirm: c.word });
    assert.equal(await pg.toast(), c.shown);
    assert.equal(await pg.visible('#view-account'), true, 'still signed in on the account view');
    if (c.shown) {
      await pg.tick(3600);
      assert.equal(await pg.toast(), null);
    }
    await pg.close();
  }
});

test('a successful deletion signs the page out and stops both polls', async () => {
  const pg = await openPage(browser, {
    answers: signedIn({ api_me: [ok(user({ subscription: 'none' })), ok(user({ subscription: 'none' }))], vpn_status: ok(true), api_plans: ok({ currency: 'EUR', monthly: { amount: 5, promo_amount: null }, yearly: { amount: 49, promo_amount: null }, promo: null, capacity_full: false }), open_url: ok(null), api_delete_account: ok(null) }),
  });
  const { page } = pg;
  await page.click('#bottomNav [data-view="plans"]');
  await page.click('[data-plan="monthly"]');
  await pg.settle();
  await page.click('#bottomNav [data-view="account"]');
  await page.fill('#deleteWord', 'DELETE');
  await page.fill('#deletePass', 'pw');
  await pg.clearCalls();
  await page.click('#deleteBtn');
  await pg.until(() => !document.getElementById('view-auth').hidden);
  assert.deepEqual(await pg.names(), ['api_delete_account']);
  assert.equal(await pg.toast(), 'Account deleted');
  for (const sel of ['#bottomNav', '#logoutBtn', '#userEmail']) assert.equal(await pg.visible(sel), false, sel);
  await pg.tick(12000);
  assert.deepEqual(await pg.names(), ['api_delete_account'], 'no more polls, no sign-out, no disconnection');
  assert.equal(await page.inputValue('#deleteWord'), 'DELETE');
  await pg.close();
});
