// Start-up, sign-in, registration and sign-out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, openPage, signedIn, signedOut, ok, fail, hold, user } from './lib/harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser.close(); });

test('stored session valid: home at once, no saved credentials read, server and version shown', async () => {
  for (const auto of [false, true]) {
    const pg = await openPage(browser, {
      answers: signedIn({ update_status: ok(auto), check_update: ok({ version: '0.3.0', notes: null }),
        app_info: ok({ name: 'Tarnwick', version: '0.2.44', server: 'Québec (qc2)' }) }),
    });
    const names = await pg.names();
    assert.equal(await pg.visible('#view-home'), true);
    assert.equal(await pg.visible('#bottomNav'), true);
    assert.equal(await pg.visible('#logoutBtn'), true);
    assert.ok(!names.includes('credentials_saved') && !names.includes('auto_login') && !names.includes('credentials_get'));
    assert.deepEqual(names.slice(0, 3), ['service_ensure', 'app_info', 'api_me']);
    assert.equal(names.includes('check_update'), auto, 'update check only when the setting is on');
    assert.equal(await pg.visible('#updateBanner'), auto);
    assert.equal(await pg.text('#serverName'), 'Québec (qc2)');
    assert.equal(await pg.text('#appVersion'), 'Tarnwick v0.2.44');
    assert.equal(await pg.toast(), null);
    await pg.close();
  }
});

test('start-up without a stored session', async () => {
  const cases = [
    { name: 'saved credentials accepted',
      answers: { credentials_saved: ok(true), auto_login: ok(user()) },
      view: 'home', email: '', remember: false },
    { name: 'saved credentials rejected',
      answers: { credentials_saved: ok(true), auto_login: fail('Identifiants invalides'), credentials_get: ok({ email: 'ada@example.org', password: 'pw' }) },
      view: 'auth', email: 'ada@example.org', remember: true },
    { name: 'network down at start',
      answers: { api_me: fail('NETWORK_ERROR'), credentials_saved: ok(true), auto_login: fail('NETWORK_ERROR'), credentials_get: ok({ email: 'ada@example.org', password: '' }) },
      view: 'auth', email: 'ada@example.org', remember: true },
    { name: 'nothing saved',
      answers: { credentials_saved: ok(false), credentials_get: fail('aucun credential') },
      view: 'auth', email: '', remember: false },
  ];
  for (const c of cases) {
    const pg = await openPage(browser, { answers: signedOut(c.answers) });
    assert.equal(await pg.visible('#view-' + c.view), true, c.name);
    assert.equal(await pg.page.inputValue('#email'), c.email, c.name);
    assert.equal(await pg.page.inputValue('#password'), '', c.name);
    assert.equal(await pg.page.isChecked('#rememberChk'), c.remember, c.name);
    assert.equal(await pg.toast(), null, c.name + ': no message');
    assert.equal(await pg.visible('#bottomNav'), c.view !== 'auth', c.name);
    await pg.close();
  }
});

test('failed app_info shows its text and keeps the markup server name', async () => {
  const pg = await openPage(browser, { answers: signedOut({ app_info: fail('Command app_info not found') }) });
  assert.equal(await pg.toast(), 'Command app_info not found');
  assert.equal(await pg.text('#serverName'), 'Canada (ca1)');
  assert.equal(await pg.text('#appVersion'), '');
  await pg.close();
});

test('sign-in: trimmed address, password as typed, remember saves or clears, update check always', async () => {
  for (const remember of [true, false]) {
    const pg = await openPage(browser, {
      answers: signedOut({ api_login: ok(user()), credentials_save: ok(null), credentials_clear: ok(null),
        update_status: ok(false), check_update: ok(null) }),
    });
    const { page } = pg;
    await page.fill('#email', '  ada@example.org ');
    await page.fill('#password', ' secret pw ');
    if (remember) await page.check('#rememberChk');
    await pg.clearCalls();
    await page.click('#loginForm button[type="submit"]');
    await pg.until(() => !document.getElementById('view-home').hidden);
    const calls = await pg.calls();
    assert.deepEqual(calls.find((c) => c.name === 'api_login').args, { email: 'ada@example.org', password: ' secret pw ' });
    if (remember) {
      assert.deepEqual((await pg.calls('credentials_save'))[0].args, { email: 'ada@example.org', password: ' secret pw ' });
      assert.equal((await pg.calls('credentials_clear')).length, 0);
    } else {
      assert.equal((await pg.calls('credentials_clear')).length, 1);
      assert.equal((await pg.calls('credentials_save')).length, 0);
    }
    assert.equal((await pg.calls('check_update')).length, 1, 'update check after every sign-in');
    assert.equal((await pg.calls('vpn_status')).length, 1, 'the view asks for the tunnel once, the automatic connection (off) not at all');
    assert.equal((await pg.calls('autovpn_status')).length, 1);
    assert.equal(await page.inputValue('#email'), '');
    assert.equal(await page.inputValue('#password'), '');
    assert.equal(await page.isChecked('#rememberChk'), remember);
    assert.equal(await pg.text('#userEmail'), 'ada@example.org');
    await pg.close();
  }
});

test('sign-in failure keeps the fields and saved credentials; the button is disabled while it runs', async () => {
  const pg = await openPage(browser, { answers: signedOut({ api_login: hold() }) });
  const { page } = pg;
  await page.fill('#email', 'ada@example.org');
  await page.fill('#password', 'wrong');
  await page.click('#loginForm button[type="submit"]');
  await pg.until(() => document.querySelector('#loginForm button[type="submit"]').disabled);
  await pg.release('api_login', fail('Identifiants invalides'));
  await pg.until(() => !document.querySelector('#loginForm button[type="submit"]').disabled);
  assert.equal(await pg.toast(), 'Identifiants invalides');
  assert.equal(await page.inputValue('#email'), 'ada@example.org');
  assert.equal(await page.inputValue('#password'), 'wrong');
  const names = await pg.names();
  assert.ok(!names.includes('credentials_save') && !names.includes('credentials_clear'));
  assert.equal(await pg.visible('#view-auth'), true);
  await pg.close();
});

test('the browser validates the forms before the page sends anything', async () => {
  const pg = await openPage(browser, { answers: signedOut({ api_register: ok({ message: '', sent: true }), api_login: ok(user()) }) });
  const { page } = pg;
  await page.fill('#email', 'not-an-address');
  await page.fill('#password', 'pw');
  await page.click('#loginForm button[type="submit"]');
  await page.click('[data-tab="register"]');
  assert.equal(await pg.visible('#registerForm'), true);
  assert.equal(await pg.visible('#loginForm'), false);
  const fields = { regName: 'Ada', regEmail: 'ada@example.org', regPass: 'abcdefgh', regPass2: 'abcdefgh' };
  for (const [bad, value] of [['regPass', 'short'], ['regName', ''], ['regEmail', 'ada@']]) {
    for (const [id, v] of Object.entries(fields)) await page.fill('#' + id, id === bad ? value : v);
    if (bad === 'regPass') await page.fill('#regPass2', value);
    await page.click('#registerForm button[type="submit"]');
    assert.equal(await page.evaluate((id) => document.getElementById(id).validity.valid, bad), false, bad);
  }
  const names = await pg.names();
  assert.ok(!names.includes('api_login') && !names.includes('api_register'));
  assert.equal(await pg.toast(), null);
  await pg.close();
});

test('registration: mismatch sends nothing; success shows the reply or the default text, then the login tab', async () => {
  for (const message of ['', 'Vérifiez votre boîte mail']) {
    const pg = await openPage(browser, { answers: signedOut({ api_register: ok({ message, sent: true }) }) });
    const { page } = pg;
    await page.click('[data-tab="register"]');
    await page.fill('#regName', ' Ada ');
    await page.fill('#regEmail', ' ada@example.org ');
    await page.fill('#regPass', 'abcdefgh');
    await page.fill('#regPass2', 'abcdefgX');
    await page.click('#registerForm button[type="submit"]');
    assert.equal(await pg.toast(), 'Passwords do not match');
    assert.equal((await pg.calls('api_register')).length, 0);
    await page.fill('#regPass2', 'abcdefgh');
    await page.click('#registerForm button[type="submit"]');
    await pg.until(() => !document.getElementById('loginForm').hidden);
    assert.deepEqual((await pg.calls('api_register'))[0].args,
      { name: 'Ada', email: 'ada@example.org', password: 'abcdefgh', confirm: 'abcdefgh' });
    assert.equal(await pg.toast(), message || 'Account created — check your email to activate it');
    assert.equal(await page.locator('.tab.active').getAttribute('data-tab'), 'login');
    for (const id of ['regName', 'regEmail', 'regPass', 'regPass2']) assert.equal(await page.inputValue('#' + id), '');
    assert.equal(await page.inputValue('#email'), '');
    assert.equal(await pg.visible('#view-auth'), true);
    assert.equal((await pg.calls('api_login')).length, 0);
    await pg.close();
  }
});

test('registration failure shows the raw text and keeps the fields', async () => {
  const pg = await openPage(browser, { answers: signedOut({ api_register: fail('Email déjà utilisé') }) });
  const { page } = pg;
  await page.click('[data-tab="register"]');
  for (const [id, v] of [['regName', 'Ada'], ['regEmail', 'ada@example.org'], ['regPass', 'abcdefgh'], ['regPass2', 'abcdefgh']]) await page.fill('#' + id, v);
  await page.click('#registerForm button[type="submit"]');
  await pg.until(() => !document.getElementById('toast').hidden);
  assert.equal(await pg.toast(), 'Email déjà utilisé');
  assert.equal(await page.inputValue('#regName'), 'Ada');
  assert.equal(await pg.visible('#registerForm'), true);
  await pg.close();
});

test('sign-out runs every step even when disconnect and API sign-out fail', async () => {
  for (const failing of [false, true]) {
    const pg = await openPage(browser, {
      answers: signedIn({
        vpn_status: ok(true),
        vpn_disconnect: failing ? fail('SERVICE_BUSY') : ok(null),
        api_logout: failing ? fail('NETWORK_ERROR') : ok(null),
        credentials_clear: ok(null),
      }),
    });
    const { page } = pg;
    await pg.clearCalls();
    await page.click('#logoutBtn');
    await pg.until(() => !document.getElementById('view-auth').hidden);
    assert.deepEqual(await pg.names(), ['vpn_disconnect', 'api_logout', 'credentials_clear']);
    assert.equal(await pg.toast(), 'Signed out');
    assert.equal(await pg.visible('#bottomNav'), false);
    assert.equal(await pg.visible('#userEmail'), false);
    // The counters stop; the connection view keeps its look for the next sign-in.
    await pg.clearCalls();
    await pg.tick(6000);
    assert.equal((await pg.calls('vpn_stats')).length, 0);
    assert.equal(await page.getAttribute('#vpnStatusDot', 'class'), 'status-dot on');
    await pg.close();
  }
});

test('a lost session while the plans load returns to sign-in; signing in again shows home', async () => {
  const pg = await openPage(browser, {
    answers: signedIn({ api_plans: fail('Session invalide ou expirée'), api_login: ok(user()), credentials_clear: ok(null), check_update: ok(null) }),
  });
  const { page } = pg;
  await page.click('#bottomNav [data-view="plans"]');
  await pg.until(() => !document.getElementById('view-auth').hidden);
  assert.equal(await pg.toast(), 'Session invalide ou expirée');
  assert.equal((await pg.calls('credentials_clear')).length, 0, 'saved credentials stay');
  await page.fill('#email', 'ada@example.org');
  await page.fill('#password', 'pw');
  await page.click('#loginForm button[type="submit"]');
  await pg.until(() => !document.getElementById('view-home').hidden);
  assert.equal(await pg.visible('#bottomNav'), true);
  await pg.close();
});

test('a form sign-in that finishes before the start-up is not undone by the start-up', async () => {
  const pg = await openPage(browser, {
    answers: signedOut({ api_me: hold(), api_login: ok(user()), credentials_clear: ok(null), check_update: ok(null) }),
    waitFor: () => window.__fake.calls.some((c) => c.name === 'api_me'),
  });
  const { page } = pg;
  await page.fill('#email', 'ada@example.org');
  await page.fill('#password', 'pw');
  await page.click('#loginForm button[type="submit"]');
  await pg.until(() => !document.getElementById('view-home').hidden);
  await pg.release('api_me', fail('Authentification requise'));
  await pg.until(() => window.__fake.calls.filter((c) => c.name === 'credentials_get').length === 1);
  await pg.settle();
  assert.equal(await pg.visible('#view-home'), true);
  await pg.close();
});

test('"remember me" chosen while the start-up waits is kept by the start-up and used by the sign-in', async () => {
  const cases = [
    { name: 'ticked while the session is looked for, nothing saved', held: 'api_me',
      answers: { api_me: hold(), credentials_saved: ok(false), credentials_get: fail('aucun credential') },
      release: fail('Authentification requise'), remember: true, call: 'credentials_save' },
    { name: 'ticked, then unticked while the saved credentials are tried', held: 'auto_login',
      answers: { credentials_saved: ok(true), auto_login: hold(), credentials_get: ok({ email: 'ada@example.org', password: 'pw' }) },
      release: fail('Identifiants invalides'), remember: false, call: 'credentials_clear' },
  ];
  for (const c of cases) {
    const pg = await openPage(browser, {
      answers: signedOut({ ...c.answers, api_login: ok(user()), credentials_save: ok(null), credentials_clear: ok(null), check_update: ok(null) }),
      waitFor: () => window.__fake.pending.length > 0,
    });
    const { page } = pg;
    await pg.until((held) => window.__fake.calls.some((call) => call.name === held), c.held);
    await page.setChecked('#rememberChk', true);
    if (!c.remember) await page.setChecked('#rememberChk', false);
    await pg.release(c.held, c.release);
    // Start-up has ended once the sign-in view is shown, after its late read of the saved state.
    await pg.until(() => document.getElementById('app').classList.contains('auth'));
    await pg.settle();
    assert.equal(await page.isChecked('#rememberChk'), c.remember, c.name + ': the choice survives the start-up');
    await page.fill('#email', 'ada@example.org');
    await page.fill('#password', 'pw');
    await page.click('#loginForm button[type="submit"]');
    await pg.until(() => !document.getElementById('view-home').hidden);
    assert.deepEqual((await pg.names()).filter((n) => n === 'credentials_save' || n === 'credentials_clear'), [c.call], c.name);
    await pg.close();
  }
});
