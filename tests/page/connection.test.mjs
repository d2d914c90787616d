// The connection view: connect and disconnect, the counters poll, the service offer, error
// texts, automatic connection and its switch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, openPage, signedIn, signedOut, ok, fail, hold, user } from './lib/harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser.close(); });

const stats = (rx, tx) => ok({ rx_bytes: rx, tx_bytes: tx, connected: true, error: null });
const look = (page) => page.evaluate(() => ({
  on: document.getElementById('connectBtn').classList.contains('on'),
  dot: document.getElementById('vpnStatusDot').className,
  label: document.getElementById('vpnStatusLabel').textContent,
  button: document.getElementById('connectBtn').textContent,
  disabled: document.getElementById('connectBtn').disabled,
}));

test('connect with spinner, counters every 2 s, disconnect; the poll goes on with zero counters', async () => {
  const pg = await openPage(browser, { answers: signedIn({ vpn_connect: hold(), vpn_stats: stats(1536, 1048576), vpn_disconnect: ok(null) }) });
  const { page } = pg;
  await page.click('#connectBtn');
  assert.deepEqual(await look(page), { on: false, dot: 'status-dot off', label: 'Disconnected', button: 'CONNECTING…', disabled: true });
  assert.equal(await page.locator('#connectBtn .spin-wrap .spinner').count(), 1);
  await pg.release('vpn_connect', ok(null));
  await pg.until(() => document.getElementById('connectBtn').classList.contains('on'));
  assert.deepEqual(await look(page), { on: true, dot: 'status-dot on', label: 'Connected', button: 'STOP', disabled: false });
  assert.equal(await pg.text('#rxStat'), '1.5 KB', 'one poll at once');
  assert.equal(await pg.text('#txStat'), '1.0 MB');
  await pg.clearCalls();
  await pg.tick(6000);
  assert.equal((await pg.calls('vpn_stats')).length, 3);
  await page.click('#connectBtn');
  await pg.until(() => !document.getElementById('connectBtn').classList.contains('on'));
  assert.deepEqual(await look(page), { on: false, dot: 'status-dot off', label: 'Disconnected', button: 'CONNECT', disabled: false });
  await pg.set('vpn_stats', ok({ rx_bytes: 0, tx_bytes: 0, connected: false, error: null }));
  await pg.clearCalls();
  await pg.tick(2000);
  assert.equal((await pg.calls('vpn_stats')).length, 1, 'the poll keeps running after a disconnection');
  assert.equal(await pg.text('#rxStat'), '0 B');
  await pg.close();
});

test('counter format', async () => {
  const cases = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1280, '1.3 KB'], [1536, '1.5 KB'],
    [1048575, '1024.0 KB'], [1048576, '1.0 MB'], [1073741824, '1.0 GB'], [1024 ** 5, '1024.0 TB'], [2 * 1024 ** 5, '2048.0 TB']];
  const pg = await openPage(browser, { answers: signedIn({ vpn_status: ok(true), vpn_stats: stats(0, 0) }) });
  for (const [n, text] of cases) {
    await pg.set('vpn_stats', stats(n, n));
    await pg.tick(2000);
    assert.equal(await pg.text('#rxStat'), text, String(n));
    assert.equal(await pg.text('#txStat'), text, String(n));
  }
  // A failed poll changes nothing.
  await pg.set('vpn_stats', fail('SERVICE_TIMEOUT'));
  await pg.tick(2000);
  assert.equal(await pg.text('#rxStat'), '2048.0 TB');
  assert.equal(await pg.toast(), null);
  await pg.close();
});

test('entering the connected state again replaces the poll timer, never doubles it', async () => {
  const pg = await openPage(browser, { answers: signedIn({ vpn_status: ok(true), vpn_stats: stats(0, 0), vpn_disconnect: ok(null), vpn_connect: ok(null) }) });
  const { page } = pg;
  await page.click('#connectBtn');
  await pg.until(() => !document.getElementById('connectBtn').classList.contains('on'));
  await page.click('#connectBtn');
  await pg.until(() => document.getElementById('connectBtn').classList.contains('on'));
  await pg.clearCalls();
  await pg.tick(10000);
  assert.equal((await pg.calls('vpn_stats')).length, 5);
  await pg.close();
});

test('a tunnel the service no longer reports: left after two such replies in a row, not after one or a failed poll', async () => {
  const gone = ok({ rx_bytes: 0, tx_bytes: 0, connected: false, error: null });
  const cases = [
    { name: 'two replies without a tunnel', replies: [gone, gone], on: false },
    { name: 'one reply without a tunnel between tunnel replies', replies: [gone, stats(9, 9), gone, stats(9, 9)], on: true },
    { name: 'failed polls', replies: [fail('SERVICE_TIMEOUT'), fail('SERVICE_TIMEOUT'), fail('SERVICE_TIMEOUT')], on: true },
  ];
  for (const c of cases) {
    const pg = await openPage(browser, { answers: signedIn({ vpn_status: ok(true), vpn_stats: stats(5, 5), autovpn_status: ok(true), vpn_connect: ok(null) }) });
    await pg.set('vpn_stats', [...c.replies, stats(9, 9)]);
    await pg.tick(2000 * c.replies.length);
    assert.equal((await look(pg.page)).on, c.on, c.name);
    await pg.clearCalls();
    await pg.tick(4000);
    assert.equal((await pg.calls('vpn_stats')).length, c.on ? 2 : 0, c.name + ': the poll runs only in the connected state');
    if (!c.on) {
      assert.deepEqual(await look(pg.page), { on: false, dot: 'status-dot off', label: 'Disconnected', button: 'CONNECT', disabled: false });
      assert.equal(await pg.text('#rxStat'), '0 B');
      assert.equal((await pg.calls('vpn_connect')).length, 0, 'nothing connects by itself');
    }
    await pg.close();
  }
});

test('a reply without a tunnel asked before a new connection does not count against it', async () => {
  const gone = ok({ rx_bytes: 0, tx_bytes: 0, connected: false, error: null });
  const pg = await openPage(browser, { answers: signedIn({ vpn_status: ok(true), vpn_stats: stats(5, 5), vpn_disconnect: ok(null), vpn_connect: ok(null) }) });
  const { page } = pg;
  await page.click('#connectBtn');
  await pg.until(() => !document.getElementById('connectBtn').classList.contains('on'));
  // One poll of the disconnected state still on its way, then one more reply without a tunnel
  // after the new connection, which alone is not enough.
  await pg.set('vpn_stats', hold());
  await pg.tick(2000);
  await pg.set('vpn_stats', [stats(7, 7), gone, stats(7, 7)]);
  await page.click('#connectBtn');
  await pg.until(() => document.getElementById('connectBtn').classList.contains('on'));
  await pg.release('vpn_stats', gone);
  await pg.tick(2000);
  assert.equal((await look(page)).on, true);
  await pg.close();
});

test('connection errors: codes translated, everything else raw, no sign-out on a session text', async () => {
  const cases = [
    ['SERVICE_TIMEOUT', 'The Tarnwick service is not responding (slow connection). Try again in a few seconds.'],
    ['SERVICE_BUSY', 'A VPN operation is already in progress. Wait a moment and try again.'],
    ['NO_HANDSHAKE', 'The VPN server is not responding. Check your Internet connection and try again.'],
    ['no_handshake', 'no_handshake'],
    ['AUTH_FAILED', 'AUTH_FAILED'],
    ['configuration indisponible : NETWORK_ERROR', 'configuration indisponible : NETWORK_ERROR'],
    ['configuration indisponible : Session invalide', 'configuration indisponible : Session invalide'],
  ];
  const pg = await openPage(browser, { answers: signedIn() });
  const { page } = pg;
  for (const [err, shown] of cases) {
    await pg.set('vpn_connect', fail(err));
    await page.click('#connectBtn');
    await pg.until((t) => document.getElementById('toast').textContent === t, shown);
    assert.deepEqual(await look(page), { on: false, dot: 'status-dot off', label: 'Disconnected', button: 'CONNECT', disabled: false }, err);
    assert.equal(await pg.visible('#view-home'), true, err + ': still signed in');
    await pg.tick(14900);
    assert.equal(await pg.toast(), shown, err + ': 15 s');
    await pg.tick(200);
  }
  assert.equal(pg.dialogs.length, 0);
  await pg.close();
});

test('SERVICE_REQUIRED offers the installation: accept, decline, relaunch failure', async () => {
  const cases = [
    { err: 'SERVICE_REQUIRED', confirm: true, relaunch: ok(null), shown: 'Installing service… click CONNECT again in a few seconds' },
    { err: 'SERVICE_REQUIRED: service absent', confirm: true, relaunch: ok(null), shown: 'Installing service… click CONNECT again in a few seconds' },
    { err: 'SERVICE_REQUIRED', confirm: true, relaunch: fail('relance : refusé'), shown: 'The Tarnwick service is unavailable. Reinstall the app to install it.' },
    { err: 'SERVICE_REQUIRED', confirm: false, relaunch: ok(null), shown: null },
  ];
  for (const c of cases) {
    const pg = await openPage(browser, { confirm: c.confirm, answers: signedIn({ vpn_connect: fail(c.err), relaunch_elevated: c.relaunch }) });
    const { page } = pg;
    await page.click('#connectBtn');
    await pg.until(() => !document.getElementById('connectBtn').disabled);
    await pg.settle();
    if (c.shown !== null) await pg.until((t) => document.getElementById('toast').textContent === t, c.shown);
    assert.deepEqual(pg.dialogs, [{ type: 'confirm', message: 'Install the Tarnwick service to connect without administrator? (one time only)' }]);
    assert.equal((await pg.calls('relaunch_elevated')).length, c.confirm ? 1 : 0);
    assert.equal(await pg.toast(), c.shown, JSON.stringify(c));
    assert.deepEqual(await look(page), { on: false, dot: 'status-dot off', label: 'Disconnected', button: 'CONNECT', disabled: false });
    if (c.shown !== null) {
      await pg.tick(14900);
      assert.equal(await pg.toast(), c.shown);
    }
    await pg.close();
  }
});

test('a failed disconnection shows its text raw for 3.5 s and stays connected', async () => {
  const pg = await openPage(browser, { answers: signedIn({ vpn_status: ok(true), vpn_stats: stats(0, 0), vpn_disconnect: fail('SERVICE_BUSY') }) });
  const { page } = pg;
  await page.click('#connectBtn');
  await pg.until(() => !document.getElementById('toast').hidden);
  assert.equal(await pg.toast(), 'SERVICE_BUSY');
  assert.equal((await look(page)).on, true);
  await pg.tick(3600);
  assert.equal(await pg.toast(), null);
  await pg.clearCalls();
  await pg.tick(2000);
  assert.equal((await pg.calls('vpn_stats')).length, 1);
  await pg.close();
});

test('automatic connection: only with access, the setting on, no tunnel up', async () => {
  const cases = [
    { name: 'all conditions hold', user: user(), autovpn: ok(true), status: ok(false), connects: true },
    { name: 'no VPN access', user: user({ has_vpn_access: false }), autovpn: ok(true), status: ok(false), connects: false },
    { name: 'setting off', user: user(), autovpn: ok(false), status: ok(false), connects: false },
    { name: 'setting unreadable', user: user(), autovpn: fail('x'), status: ok(false), connects: false },
    { name: 'tunnel already up', user: user(), autovpn: ok(true), status: ok(true), connects: false, connected: true },
    { name: 'status unreadable', user: user(), autovpn: ok(true), status: fail('SERVICE_TIMEOUT'), connects: true },
  ];
  for (const c of cases) {
    const pg = await openPage(browser, { answers: signedIn({ api_me: ok(c.user), autovpn_status: c.autovpn, vpn_status: c.status, vpn_connect: ok(null) }) });
    assert.equal((await pg.calls('vpn_connect')).length, c.connects ? 1 : 0, c.name);
    assert.equal((await look(pg.page)).on, c.connects || !!c.connected, c.name);
    assert.equal(pg.dialogs.length, 0);
    await pg.close();
  }
});

test('a failed automatic connection shows the translated text and leaves the view alone', async () => {
  const pg = await openPage(browser, { answers: signedIn({ autovpn_status: ok(true), vpn_connect: fail('SERVICE_REQUIRED') }) });
  await pg.until(() => !document.getElementById('toast').hidden);
  assert.equal(await pg.toast(), 'The Tarnwick service is unavailable. Reinstall the app to install it.');
  assert.equal(pg.dialogs.length, 0, 'no offer on an automatic connection');
  assert.deepEqual(await look(pg.page), { on: false, dot: 'status-dot off', label: 'Disconnected', button: 'CONNECT', disabled: false });
  await pg.close();
});

test('after sign-out from the connected state the next sign-in shows the tunnel the service reports', async () => {
  const cases = [
    { name: 'tunnel gone: disconnected, and the automatic connection runs', up: false, on: false, connects: 1 },
    { name: 'tunnel still up: connected, no second connection, the button disconnects', up: true, on: true, connects: 0 },
  ];
  for (const c of cases) {
    const pg = await openPage(browser, {
      answers: signedIn({ vpn_status: ok(true), autovpn_status: ok(true), vpn_disconnect: ok(null), api_logout: ok(null),
        credentials_clear: ok(null), api_login: ok(user()), check_update: ok(null), vpn_connect: hold() }),
    });
    const { page } = pg;
    await pg.until(() => document.getElementById('connectBtn').classList.contains('on'));
    await page.click('#logoutBtn');
    await pg.until(() => !document.getElementById('view-auth').hidden);
    await pg.set('vpn_status', ok(c.up));
    await page.fill('#email', 'ada@example.org');
    await page.fill('#password', 'pw');
    await page.click('#loginForm button[type="submit"]');
    await pg.until(() => !document.getElementById('view-home').hidden);
    await pg.settle();
    assert.equal((await pg.calls('vpn_connect')).length, c.connects, c.name);
    assert.equal((await look(page)).on, c.on, c.name);
    if (c.up) {
      await pg.clearCalls();
      await page.click('#connectBtn');
      await pg.until(() => window.__fake.calls.length > 0);
      assert.equal((await pg.names())[0], 'vpn_disconnect');
    }
    await pg.close();
  }
});

test('the automatic-connection switch', async () => {
  const cases = [
    { name: 'signed in with access, set succeeds', answers: signedIn({ autovpn_set: ok(true) }), disabled: false, sent: true, after: true },
    { name: 'set yields false: stays on', answers: signedIn({ autovpn_set: ok(false) }), disabled: false, sent: true, after: true },
    { name: 'set fails: back off', answers: signedIn({ autovpn_set: fail('écriture settings : refus') }), disabled: false, sent: true, after: false },
    { name: 'no access', answers: signedIn({ api_me: ok(user({ has_vpn_access: false })), autovpn_set: ok(true) }), disabled: true, sent: false, after: false },
    { name: 'signed out', answers: signedOut({ autovpn_set: ok(true), autostart_status: ok(false), tray_status: ok(true), minimized_status: ok(false), killswitch_status: ok(false) }), disabled: true, sent: false, after: false, signedOut: true },
  ];
  for (const c of cases) {
    const pg = await openPage(browser, { answers: { autostart_status: ok(false), tray_status: ok(true), minimized_status: ok(false), killswitch_status: ok(false), ...c.answers } });
    const { page } = pg;
    if (c.signedOut) {
      await page.evaluate(() => document.getElementById('autovpnChk').click());
    } else {
      await pg.clearCalls();
      await page.click('#bottomNav [data-view="options"]');
      await pg.until(() => window.__fake.calls.some((x) => x.name === 'autovpn_status'));
      await pg.settle();
      assert.equal(await page.isDisabled('#autovpnChk'), c.disabled, c.name);
      await page.evaluate(() => document.getElementById('autovpnChk').click());
    }
    await pg.settle();
    const sets = await pg.calls('autovpn_set');
    assert.equal(sets.length, c.sent ? 1 : 0, c.name);
    if (c.sent) assert.deepEqual(sets[0].args, { enabled: true });
    await pg.until((v) => document.getElementById('autovpnChk').checked === v, c.after);
    await pg.close();
  }
});
